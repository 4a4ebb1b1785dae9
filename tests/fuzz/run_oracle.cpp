// SPDX-License-Identifier: MIT
#include "tests/fuzz/run_oracle.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>

namespace fuzz {
namespace {

// Bytes of the update file taken as the image; anything past them is never read, sent or checked.
constexpr std::uint32_t capacity = 5'000'000;
constexpr std::uint32_t block = 512;
constexpr std::uint64_t reply_span = 1000;
constexpr std::uint64_t erase_span = 5000;
// Counted over the whole transfer, not in a row: the twentieth refused block ends it.
constexpr std::uint32_t refusal_limit = 20;

constexpr std::uint8_t wake_frame[] = {0x5A, 0x5A, 0x63, 0x00, 0xE6, 0xDA};
constexpr std::uint8_t version_query[] = {0xA7, 0x0C, 0x94, 0x3E};
constexpr std::uint8_t erase_command[] = {0x3D, 0xE2, 0x76, 0x41, 0xC5, 0x08, 0xB9, 0x1F};

// judged_wrong means the run left the path it had to take, and fault_ says where; the other values
// are outcomes that verdict closes with their texts, pauses and exit status.
enum class Ending { file_missing, file_damaged, declined, aborted, exchange_failure, success, judged_wrong };

// At most 16 bytes, shown as hex pairs, then ... when there were more.
std::string hex(const std::uint8_t* bytes, std::size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < count && i < 16; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
        out += ' ';
    }
    return count > 16 ? out + "..." : out;
}

std::string numbers(std::span<const std::uint32_t> values)
{
    std::string out = "{";
    for (const std::uint32_t v : values) {
        if (out.size() > 1) {
            out += ',';
        }
        out += std::to_string(v);
    }
    return out + "}";
}

// Whether the image's last two bytes hold the reference CRC of the bytes before them (high
// byte first); the file holds at least four bytes. A file at the capacity takes long to
// check, and the files judged one after another often differ only near their ends (another
// version or length of the same payload), so the CRC register is kept every `stride` bytes
// along the last two files judged, and taken on from where the next file first differs from
// the nearer of them. Files are never changed once made: the same file has the same verdict.
bool check_value_matches(const std::shared_ptr<const std::vector<std::uint8_t>>& file)
{
    constexpr std::size_t stride = std::size_t{64} * 1024;
    struct Judged {
        std::shared_ptr<const std::vector<std::uint8_t>> file;
        std::vector<std::uint16_t> registers;  // entry i: after the first i * stride bytes
        bool matches = false;
    };
    static Judged judged[2];
    static std::size_t judged_last = 0;
    const std::uint8_t* image = file->data();
    // covered stops before the check value: a 5,000,512-byte file is judged on its first 4,999,998
    // bytes against the two after them, and the rest is ignored.
    const std::size_t covered = std::min<std::size_t>(file->size(), capacity) - 2;
    // Whole strides at the start that the file shares with each kept one.
    std::size_t same[2] = {0, 0};
    for (std::size_t k = 0; k < 2; ++k) {
        // The same object gets its verdict at once, since files never change; that entry becomes
        // the one used last.
        if (judged[k].file == file) {
            judged_last = k;
            return judged[k].matches;
        }
        if (judged[k].file) {
            const std::size_t judged_covered = std::min<std::size_t>(judged[k].file->size(), capacity) - 2;
            while ((same[k] + 1) * stride <= std::min(covered, judged_covered) &&
                   std::memcmp(image + same[k] * stride, judged[k].file->data() + same[k] * stride, stride) == 0) {
                ++same[k];
            }
        }
    }
    // Taken on from the nearer file; the other one, or the one used less recently, is replaced.
    const std::size_t from = same[0] >= same[1] ? 0 : 1;
    // On a tie the entry used less recently takes this file, starting from entry 0's registers
    // (its own when it is entry 0); otherwise the nearer entry is extended in place, since its
    // registers up to the shared strides hold for this file too.
    const std::size_t into = same[0] == same[1] ? 1 - judged_last : from;
    Judged& entry = judged[into];
    if (into != from) {
        const std::vector<std::uint16_t>& known = judged[from].registers;
        entry.registers.assign(known.begin(),
                               known.begin() + static_cast<std::ptrdiff_t>(std::min(known.size(), same[from] + 1)));
    }
    // Registers past the shared strides are dropped; entry 0 is set to the seed even when nothing
    // was kept.
    entry.registers.resize(same[from] + 1);
    entry.registers[0] = 0x56A8;
    std::uint16_t crc = entry.registers[same[from]];
    // Example: 4,999,998 covered bytes are 76 whole strides of 65,536 plus 19,262, so 77 registers
    // are kept; a next file sharing all 76 strides is taken on from register 76 over those 19,262
    // bytes alone.
    for (std::size_t at = same[from] * stride; at < covered; at += stride) {
        const std::size_t part = std::min(stride, covered - at);
        crc = reference_crc16(image + at, part, crc);
        if (part == stride) {
            entry.registers.push_back(crc);
        }
    }
    entry.file = file;
    entry.matches = crc == image[covered] * 256u + image[covered + 1];
    judged_last = into;
    return entry.matches;
}

// The updater's run as it must go, replayed against the calls it made.
class Judge {
public:
    Judge(const Scenario& scenario, const FinishedRun& run) : scenario_(scenario), run_(run) {}

    std::string verdict();

private:
    Ending walk();
    Ending transfer(const std::uint8_t* image, std::size_t length);
    bool fault(const std::string& what);

    const fake::DriverCall* take(const char* op, std::initializer_list<std::uint32_t> args);
    const fake::DriverCall* take_write(const std::uint8_t* data, std::uint32_t n);
    std::optional<bool> configure(std::uint32_t baud);
    std::optional<bool> open_link();
    std::optional<bool> command(const std::uint8_t* bytes, std::uint32_t n);
    std::optional<bool> poll(const char* op, std::uint32_t n, std::uint32_t k, const std::uint8_t* data,
                             std::uint8_t* buffer, const fake::DriverCall** last);
    void arm(std::uint64_t span) { armed_at_ = now_, span_ = span; }
    void pause(std::uint32_t ms) { pauses_.push_back(ms), now_ += ms; }
    bool key_pending() const { return next_key_ < scenario_.keys.size() && scenario_.keys[next_key_].at_ms <= now_; }
    int read_key();
    void close_link();
    void release_link();

    const Scenario& scenario_;
    const FinishedRun& run_;
    std::string fault_;
    // next_call_ indexes the next recorded call to match; now_ is the simulated clock, moved only
    // by take, pause and read_key.
    std::size_t next_call_ = 0;
    std::uint64_t now_ = 0;
    std::uint64_t armed_at_ = 0;  // unarmed at the start: always reached
    std::uint64_t span_ = 0;
    bool link_open_ = false;
    std::size_t next_key_ = 0;
    std::string text_;
    std::vector<std::uint32_t> pauses_;
};

// Only the first fault is kept, stamped with the index of the call being matched and the clock at
// that moment.
bool Judge::fault(const std::string& what)
{
    if (fault_.empty()) {
        fault_ = "driver call " + std::to_string(next_call_) + " at " + std::to_string(now_) + " ms: " + what;
    }
    return false;
}

const fake::DriverCall* Judge::take(const char* op, std::initializer_list<std::uint32_t> args)
{
    if (next_call_ >= run_.calls.size()) {
        fault(std::string("the run made no more driver calls; expected ") + op + " " + numbers(args));
        return nullptr;
    }
    const fake::DriverCall& call = run_.calls[next_call_];
    if (call.op != op || !std::equal(call.args.begin(), call.args.end(), args.begin(), args.end())) {
        fault("made " + call.op + " " + numbers(call.args) + "; expected " + op + " " + numbers(args));
        return nullptr;
    }
    // Calls follow one another without gaps: each must start where the clock stands, which is the
    // previous call's end unless a pause or a key moved it.
    if (call.at_ms != now_) {
        fault("started at " + std::to_string(call.at_ms) + " ms");
        return nullptr;
    }
    ++next_call_;
    // Only a match consumes the call and moves the clock to its end; a mismatch leaves both as
    // they were.
    now_ = call.end_ms;
    return &call;
}

const fake::DriverCall* Judge::take_write(const std::uint8_t* data, std::uint32_t n)
{
    const fake::DriverCall* call = take("write", {n});
    if (call != nullptr && (call->bytes.size() != n || !std::equal(call->bytes.begin(), call->bytes.end(), data))) {
        fault("wrote " + hex(call->bytes.data(), call->bytes.size()) + "; expected " + hex(data, n));
        return nullptr;
    }
    return call;
}

std::optional<bool> Judge::configure(std::uint32_t baud)
{
    // The settings in order, each of which ends the configuration when it fails.
    std::optional<bool> settled = true;
    // After a setting fails or mismatches, the later ones are skipped, so the run must make none
    // of them.
    const auto setting = [&](const char* op, std::initializer_list<std::uint32_t> args) {
        if (settled && *settled) {
            const fake::DriverCall* call = take(op, args);
            settled = call == nullptr ? std::nullopt : std::optional<bool>(call->status == 0);
        }
    };
    setting("reset", {});
    setting("baud", {baud});
    setting("data", {8, 0, 0});
    setting("flow", {0, 0, 0});
    setting("chars", {0, 0, 0, 0});
    if (!settled || !*settled) {
        return settled;
    }
    // Timeouts and purge must follow, but their status does not change the outcome.
    if (take("timeouts", {300, 300}) == nullptr || take("purge", {3}) == nullptr) {
        return std::nullopt;
    }
    return true;
}

// Opening bridge device 0: false when the driver refuses.
std::optional<bool> Judge::open_link()
{
    const fake::DriverCall* call = take("open", {0});
    if (call == nullptr) {
        return std::nullopt;
    }
    link_open_ = call->status == 0;
    return link_open_;
}

// One write, never repeated: false on a failure status; the reply deadline is armed only
// when every byte was taken.
std::optional<bool> Judge::command(const std::uint8_t* bytes, std::uint32_t n)
{
    const fake::DriverCall* call = take_write(bytes, n);
    if (call == nullptr) {
        return std::nullopt;
    }
    if (call->status != 0) {
        return false;
    }
    // On a short write the deadline armed earlier stays, and the next wait measures against it.
    if (call->moved == n) {
        arm(reply_span);
    }
    return true;
}

// Repeats the same call until one call by itself moves k bytes or the armed deadline is reached;
// counts are not summed across calls. Gives nullopt on a mismatch, true when k bytes came in time,
// false otherwise. Each read is copied to the start of buffer, leaving the tail of an earlier,
// longer read behind it.
std::optional<bool> Judge::poll(const char* op, std::uint32_t n, std::uint32_t k, const std::uint8_t* data,
                                std::uint8_t* buffer, const fake::DriverCall** last)
{
    const std::uint64_t wait_start = now_;
    for (;;) {
        const fake::DriverCall* call = data != nullptr ? take_write(data, n) : take(op, {n});
        if (call == nullptr) {
            return std::nullopt;
        }
        if (buffer != nullptr) {
            if (call->bytes.size() != call->moved || call->moved > n) {
                fault("a read reported " + std::to_string(call->moved) + " bytes");
                return std::nullopt;
            }
            std::copy(call->bytes.begin(), call->bytes.end(), buffer);
        }
        *last = call;
        // Example: armed at 2,000 ms with span 1,000, a call ending at 2,999 ms has not reached
        // the deadline; one ending at 3,000 ms has.
        const bool reached = call->end_ms - armed_at_ >= span_;
        if (reached || call->moved >= k) {
            // The last call may begin just before the deadline and run as long as any call can;
            // wait_start covers a deadline already past when the wait began.
            const std::uint64_t latest = std::max(armed_at_ + span_, wait_start) + longest_driver_call_ms;
            if (call->end_ms > latest) {
                fault("a wait went on until " + std::to_string(call->end_ms) + " ms, past " + std::to_string(latest));
                return std::nullopt;
            }
            // A call that moves k bytes but ends at or past the deadline still counts as too late.
            return !reached;
        }
    }
}

int Judge::read_key()
{
    // Keys are consumed in order, moving the clock forward to each key's time but never back;
    // function keys are skipped.
    while (next_key_ < scenario_.keys.size()) {
        const ScriptedKey& key = scenario_.keys[next_key_++];
        now_ = std::max(now_, key.at_ms);
        if (key.code != fake::function_key) {
            return key.code;
        }
    }
    return -1;  // no keyboard left to read: the answer is no
}

void Judge::close_link()
{
    if (link_open_ && take("close", {}) != nullptr) {
        link_open_ = false;
    }
}

// The endings after the connect step: the close, then the claim on the bridge given up.
void Judge::release_link()
{
    close_link();
    // Expected on every ending from the connect step on, even when the open was refused.
    take("release", {});
}

Ending Judge::walk()
{
    text_ = "Update program start. \n";
    if (!scenario_.update_file) {
        return Ending::file_missing;
    }
    // The image: what the updater reads of the file, up to the capacity.
    const std::uint8_t* image = scenario_.update_file->data();
    const std::size_t length = std::min<std::size_t>(scenario_.update_file->size(), capacity);
    // The length check has to come first, because check_value_matches needs at least four bytes.
    if (length < 4 || !check_value_matches(scenario_.update_file)) {
        return Ending::file_damaged;
    }

    // Connect step.
    const fake::DriverCall* call = nullptr;  // the last call of each wait
    std::optional<bool> ok = open_link();
    if (!ok || !*ok) {
        text_ += "Device not found! \n";
        return ok ? Ending::exchange_failure : Ending::judged_wrong;
    }
    ok = configure(1'500'000);
    if (!ok || !*ok) {
        return ok ? Ending::exchange_failure : Ending::judged_wrong;
    }
    text_ += "Connection OK. \n";

    // Wake: up to three frames, the reply buffer kept across them.
    std::uint8_t wake_reply[6] = {};
    // A timed-out wait still counts as an attempt, and only a mismatched call ends the walk here;
    // after the third frame the walk goes on whether or not it was answered.
    for (int attempt = 1;; ++attempt) {
        ok = command(wake_frame, 6);
        if (!ok || !*ok) {
            return ok ? Ending::exchange_failure : Ending::judged_wrong;
        }
        if (!poll("read", 6, 1, nullptr, wake_reply, &call)) {
            return Ending::judged_wrong;
        }
        const bool answered =
            wake_reply[0] == 0x5A && wake_reply[1] == 0x5A && wake_reply[2] == 0x64 && wake_reply[3] == 0;
        if (attempt == 3 || answered) {
            break;
        }
    }
    // The link is closed, then opened again after a 100 ms pause and configured at the lower rate.
    close_link();
    pause(100);
    ok = open_link();
    if (ok && *ok) {
        ok = configure(115'200);
    }
    if (!ok || !*ok) {
        return ok ? Ending::exchange_failure : Ending::judged_wrong;
    }

    // Versions.
    ok = command(version_query, 4);
    if (!ok || !*ok) {
        return ok ? Ending::exchange_failure : Ending::judged_wrong;
    }
    std::uint8_t report[4] = {};
    ok = poll("read", 4, 1, nullptr, report, &call);
    if (!ok || !*ok) {
        return ok ? Ending::exchange_failure : Ending::judged_wrong;
    }
    // The new version is the two bytes before the check value, taken from the image cut at the
    // capacity, not from the file's end.
    const unsigned new_major = image[length - 4];
    const unsigned new_minor = image[length - 3];
    const auto version = [](unsigned major, unsigned minor) {
        return std::to_string(major) + "." + std::to_string(minor) + "\n";
    };
    text_ += "Bootloader firmware version: " + version(report[0], report[1]);
    text_ += "New main firmware version: " + version(new_major, new_minor);
    if (report[2] == 0xFF && report[3] == 0xFF) {
        text_ += "Old main firmware not found. \n";
    } else {
        text_ += "Old main firmware version: " + version(report[2], report[3]);
        // Versions compare as major * 100 + minor: old 3.0 gives 300 and new 2.99 gives 299, so
        // the earlier-version text is expected.
        if (report[2] * 100u + report[3] > new_major * 100u + new_minor) {
            text_ += "This firmvare has more early version. \n";
        }
        if (report[2] == new_major && report[3] == new_minor) {
            text_ += "This firmvare has identical version. \n";
        }
    }
    text_ += "Do you want to continue (Y or N)? ";
    // Keys other than y, Y, n and N are ignored; running out of keys counts as a no.
    for (;;) {
        const int key = read_key();
        if (key == 'y' || key == 'Y') {
            break;
        }
        if (key == 'n' || key == 'N' || key < 0) {
            return Ending::declined;
        }
    }
    text_ += "Y \n";

    // Erase.
    ok = command(erase_command, 8);
    if (!ok || !*ok) {
        return ok ? Ending::exchange_failure : Ending::judged_wrong;
    }
    std::uint8_t reply = 0;
    // The first reply must come within the reply span armed by the write, and the second within
    // the erase span armed after it; a timely but different byte is an exchange failure.
    ok = poll("read", 1, 1, nullptr, &reply, &call);
    if (!ok || !*ok || reply != 0x0F) {
        return ok ? Ending::exchange_failure : Ending::judged_wrong;
    }
    arm(erase_span);
    ok = poll("read", 1, 1, nullptr, &reply, &call);
    if (!ok || !*ok || reply != 0xF0) {
        return ok ? Ending::exchange_failure : Ending::judged_wrong;
    }
    text_ += "Erase OK.\n";
    return transfer(image, length);
}

Ending Judge::transfer(const std::uint8_t* image, std::size_t length)
{
    // payload leaves out the version and check value; when it is zero, no block is sent and no
    // progress is shown.
    const std::uint64_t payload = length - 4;
    std::uint32_t refusals = 0;
    int shown = -1;
    std::uint8_t last_block[block] = {};  // a block that reaches past the image: the rest zeros
    for (std::uint64_t offset = 0; offset < payload;) {
        const std::uint8_t* sent = image + offset;
        // Tested against length, not payload: a block reaching into the version and check bytes is
        // sent straight from the image, and only one passing the image's end is copied into
        // last_block with zeros after.
        if (offset + block > length) {
            std::copy(image + offset, image + length, last_block);
            sent = last_block;
        }
        const fake::DriverCall* call = nullptr;
        std::uint8_t echo[block] = {};
        std::uint8_t status = 0;

        // Each of the four waits is armed anew: the block written, its echo read back, the verdict
        // written, the status read.
        arm(reply_span);
        std::optional<bool> ok = poll("write", block, block, sent, nullptr, &call);
        if (ok && *ok) {
            arm(reply_span);
            ok = poll("read", block, block, nullptr, echo, &call);
        }
        if (ok && *ok) {
            arm(reply_span);
            const std::uint8_t verdict = std::equal(echo, echo + block, sent) ? 0x01 : 0xFF;
            ok = poll("write", 1, 1, &verdict, nullptr, &call);
        }
        if (ok && *ok) {
            arm(reply_span);
            ok = poll("read", 1, 1, nullptr, &status, &call);
        }
        if (!ok || !*ok) {
            return ok ? Ending::exchange_failure : Ending::judged_wrong;
        }

        const bool accepted = status == 0x80;
        // The figure is taken before the offset moves on, so it is the share sent before this
        // block: a 1,024-byte payload shows 0 % and then 50 %, and never 100 %. A refused block
        // keeps the figure already shown, or shows 0 when none was.
        int figure = shown < 0 ? 0 : shown;
        if (accepted) {
            figure = static_cast<int>(offset * 100 / payload);
        } else if (++refusals == refusal_limit) {
            return Ending::exchange_failure;
        }
        if (figure != shown) {
            text_ += "\rLoad: " + std::to_string(figure) + " %";
            shown = figure;
        }
        // Checked after every exchange, refused ones too: any key due by now, function keys
        // included, ends the transfer, and that key is not consumed.
        if (key_pending()) {
            return Ending::aborted;
        }
        if (accepted) {
            offset += block;
        }
    }
    return Ending::success;
}

std::string Judge::verdict()
{
    const Ending ending = walk();
    if (ending == Ending::judged_wrong) {
        return fault_;
    }
    int status = 0;
    // Every ending from the connect step on releases the link; only success gives exit status 1,
    // and the endings that ask for a key make no pause.
    switch (ending) {
    case Ending::file_missing:
        text_ += "Update-file not found.";
        pause(1000);
        break;
    case Ending::file_damaged:
        text_ += "Hex-file error.";
        pause(1000);
        break;
    case Ending::declined:
        text_ += "N \n";
        release_link();
        text_ += "Exit.";
        pause(1000);
        break;
    case Ending::aborted:
        release_link();
        text_ += "\nFirmware update terminated by user.";
        pause(1000);
        break;
    case Ending::exchange_failure:
        release_link();
        text_ += "\nData exchange error.\nPress any key to exit.";
        break;
    case Ending::success:
        release_link();
        text_ += "\nFirmWare update OK.\nPress any key to exit.";
        status = 1;
        break;
    case Ending::judged_wrong:
        break;
    }
    // A fault from the release is reported first, then the first of these that differs: calls left
    // over, console text, pauses, exit status, simulated time.
    if (!fault_.empty()) {
        return fault_;
    }
    if (next_call_ != run_.calls.size()) {
        const fake::DriverCall& extra = run_.calls[next_call_];
        return "after its ending the run made " + std::to_string(run_.calls.size() - next_call_) +
               " more driver calls, the first " + extra.op + " " + numbers(extra.args);
    }
    if (run_.console != text_) {
        std::size_t at = 0;
        // Up to 80 characters of each text are shown, from the first character that differs.
        while (at < text_.size() && at < run_.console.size() && text_[at] == run_.console[at]) {
            ++at;
        }
        std::ostringstream out;
        out << "console differs from character " << at << ": got \"" << run_.console.substr(at, 80) << "\", expected \""
            << text_.substr(at, 80) << "\"";
        return out.str();
    }
    if (run_.pauses != pauses_) {
        return "pauses " + numbers(run_.pauses) + ", expected " + numbers(pauses_);
    }
    if (run_.exit_status != status) {
        return "exit status " + std::to_string(run_.exit_status) + ", expected " + std::to_string(status);
    }
    if (run_.elapsed_ms > time_bound_ms(scenario_)) {
        return "the run took " + std::to_string(run_.elapsed_ms) + " ms, past its bound";
    }
    return {};
}

}  // namespace

std::uint64_t time_bound_ms(const Scenario& scenario)
{
    // Example: a 1,029-byte file has a 1,025-byte payload, rounded up to 3 blocks, which allows 3
    // + 1 + 2 + 4 * 22 = 94 waits, each as long as the erase span plus one call.
    std::uint64_t blocks = 0;
    if (scenario.update_file && scenario.update_file->size() >= 4) {
        const std::uint64_t payload = std::min<std::uint64_t>(scenario.update_file->size(), capacity) - 4;
        blocks = (payload + block - 1) / block;
    }
    // Wake (3), versions, erase (2), and four waits per block exchange, refusals included;
    // each lasts at most its span plus one call. Five command writes are single calls.
    const std::uint64_t waits = 3 + 1 + 2 + 4 * (blocks + refusal_limit - 1);
    const std::uint64_t last_key = scenario.keys.empty() ? 0 : scenario.keys.back().at_ms;
    // Added to those: the last scripted key's time, the 100 ms pause after the wake and the 1000
    // ms closing pause.
    return last_key + 100 + 1000 + waits * (erase_span + longest_driver_call_ms) +
           5 * std::uint64_t{longest_driver_call_ms};
}

std::string judge_run(const Scenario& scenario, const FinishedRun& run)
{
    return Judge(scenario, run).verdict();
}

}  // namespace fuzz
