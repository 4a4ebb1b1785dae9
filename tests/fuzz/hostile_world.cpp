// SPDX-License-Identifier: MIT
#include "tests/fuzz/hostile_world.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/fakes/fakes.h"

namespace fuzz {
namespace {

// A run that makes this many driver calls is stuck in a loop that does not move the clock.
constexpr std::uint64_t driver_call_limit = 4'000'000;

[[noreturn]] void stop_hanging_run(const char* why, std::uint64_t figure)
{
    std::fprintf(stderr, "fuzz: the run does not end: %s (%llu)\n", why, static_cast<unsigned long long>(figure));
    std::abort();
}

// A reply on its way, as twisted; its storage kept from reply to reply and run to run.
std::vector<std::uint8_t> outgoing;

// The update file in the scratch directory as last placed there (null: none), once known.
std::shared_ptr<const std::vector<std::uint8_t>> on_disk;
bool on_disk_known = false;

// Where `wanted` first differs from `old`, in whole pieces of 64 KB: the files at the capacity
// that follow one another often differ only near their ends.
std::size_t first_difference(const std::vector<std::uint8_t>* old, const std::vector<std::uint8_t>& wanted)
{
    constexpr std::size_t piece = std::size_t{64} * 1024;
    std::size_t same = 0;
    if (old != nullptr) {
        const std::size_t common = std::min(old->size(), wanted.size());
        while (same + piece <= common && std::memcmp(old->data() + same, wanted.data() + same, piece) == 0) {
            same += piece;
        }
    }
    return same;
}

// Makes the update file hold `wanted`, writing only from where it differs from `old`, what
// the file held before (null: no file).
void write_update_file(const std::vector<std::uint8_t>* old, const std::vector<std::uint8_t>& wanted)
{
    const int file = open("Veltrik.fwu", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    bool written = file >= 0 && ftruncate(file, static_cast<off_t>(wanted.size())) == 0;
    for (std::size_t at = first_difference(old, wanted); written && at < wanted.size();) {
        const ssize_t part = pwrite(file, wanted.data() + at, wanted.size() - at, static_cast<off_t>(at));
        written = part > 0;
        at += written ? static_cast<std::size_t>(part) : 0;
    }
    if (file < 0 || !written || close(file) != 0) {
        std::perror("fuzz: writing the update file");
        std::abort();
    }
}

}  // namespace

HostileWorld::HostileWorld(const Scenario& scenario, std::uint64_t time_bound_ms)
    : scenario_(scenario), time_bound_ms_(time_bound_ms)
{
    fake::reset();
    fake::set_tick_start(scenario.tick_start);
    fake::set_device_present(scenario.device_present);
    for (const ScriptedKey& key : scenario.keys) {
        fake::press_key(key.at_ms, key.code);
    }

    BootloaderBehaviour behaviour;
    behaviour.wake_answers = scenario.wake_answers;
    behaviour.version_report = scenario.version_report;
    model_ =
        std::make_unique<BootloaderModel>(behaviour, [this](const std::uint8_t* bytes, std::size_t count,
                                                            std::uint32_t delay_ms) { reply(bytes, count, delay_ms); });
    fake::set_device([this](const std::uint8_t* bytes, std::size_t count) { model_->receive(bytes, count); });
    fake::set_call_hook([this](const std::string& op) { return next_call_twist(op); });
}

void HostileWorld::reply(const std::uint8_t* bytes, std::size_t count, std::uint32_t delay_ms)
{
    const std::uint64_t now = fake::elapsed();
    std::vector<std::uint8_t>& out = outgoing;
    out.assign(bytes, bytes + count);
    if (next_reply_twist_ >= scenario_.reply_twists.size()) {
        if (!scenario_.silent_after_twists) {
            fake::deliver(out.data(), out.size(), now + delay_ms);
        }
        return;
    }
    const ReplyTwist& twist = scenario_.reply_twists[next_reply_twist_++];
    using Action = ReplyTwist::Action;
    std::uint64_t at = now + twist.delay_ms;
    switch (twist.action) {
    case Action::pass:
        at = now + delay_ms;
        break;
    case Action::delay:
        break;
    case Action::drop:
        return;
    case Action::change_byte:
        if (!out.empty()) {
            out[twist.position % out.size()] ^= twist.value;
        }
        break;
    case Action::truncate:
        out.resize(out.empty() ? 0 : twist.position % out.size());
        break;
    case Action::append:
        out.insert(out.end(), twist.bytes.begin(), twist.bytes.end());
        break;
    case Action::replace:
        out = twist.bytes;
        break;
    case Action::split: {
        const std::size_t first = out.empty() ? 0 : twist.position % out.size();
        fake::deliver(out.data(), first, at);
        fake::deliver(out.data() + first, out.size() - first, at + twist.second_delay_ms);
        return;
    }
    }
    fake::deliver(out.data(), out.size(), at);
}

std::optional<fake::CallRule> HostileWorld::next_call_twist(const std::string& op)
{
    if (fake::elapsed() > time_bound_ms_) {
        stop_hanging_run("simulated time past the bound, in ms", fake::elapsed());
    }
    if (++call_count_ > driver_call_limit) {
        stop_hanging_run("driver calls", call_count_);
    }
    if (next_call_twist_ >= scenario_.call_twists.size()) {
        return std::nullopt;
    }
    std::optional<fake::CallRule> rule = scenario_.call_twists[next_call_twist_++];
    if (rule) {
        rule->op = op;
    }
    return rule;
}

void place_update_file(const Scenario& scenario)
{
    enter_scratch_directory();
    const std::shared_ptr<const std::vector<std::uint8_t>>& wanted = scenario.update_file;
    if (on_disk_known && (on_disk == wanted || (on_disk && wanted && *on_disk == *wanted))) {
        on_disk = wanted;  // the file there already is the scenario's: the updater only reads it
        return;
    }
    const std::vector<std::uint8_t>* old = on_disk_known ? on_disk.get() : nullptr;
    on_disk_known = false;
    if (!wanted) {
        std::remove("Veltrik.fwu");
    } else {
        write_update_file(old, *wanted);
    }
    on_disk = wanted;
    on_disk_known = true;
}

namespace {
char scratch[64];

void leave_scratch_directory()
{
    std::remove((std::string(scratch) + "/Veltrik.fwu").c_str());
    rmdir(scratch);
}
}  // namespace

void enter_scratch_directory()
{
    if (scratch[0] != '\0') {
        return;
    }
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::snprintf(scratch, sizeof scratch, "%s/veltrik-fuzz-XXXXXX", base);
    if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) {
        std::perror("fuzz: scratch directory");
        std::abort();
    }
    std::atexit(leave_scratch_directory);
}

}  // namespace fuzz
