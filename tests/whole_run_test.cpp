// SPDX-License-Identifier: MIT
// Whole runs, from the banner to the exit status, against the simulated bridge and a
// bootloader model, in simulated time: the console, the exit status and every byte the
// device received.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "link/deadline.h"
#include "tests/support/rig.h"
#include "tests/support/update_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The exact bytes each wake frame is expected to put on the wire. wire() repeats this sequence
// once per frame, so a case's frame count is checked byte for byte against what the driver
// received.
const Bytes wake = {0x5A, 0x5A, 0x63, 0x00, 0xE6, 0xDA};
// Every expectation built by wire() has this query exactly once, right after the wake frames and
// before the erase command.
const Bytes query = {0xA7, 0x0C, 0x94, 0x3E};
const Bytes erase = {0x3D, 0xE2, 0x76, 0x41, 0xC5, 0x08, 0xB9, 0x1F};
// A complete answer as the device model gives it. The cases that change wake_answers build their
// answers from this shape, with one byte changed or some bytes dropped.
const Bytes wake_answer = {0x5A, 0x5A, 0x64, 0x00, 0x71, 0x43};

// play() compares the console text whole, so a change to any program message has to be mirrored
// here character for character. That includes the spaces before the newlines.
const std::string banner = "Update program start. \n";
const std::string failure_end = "\nData exchange error.\nPress any key to exit.";
const std::string success_end = "\nFirmWare update OK.\nPress any key to exit.";
const std::string aborted_end = "\nFirmware update terminated by user.";
const std::string installed_2_0 = "Old main firmware version: 2.0\n";

// This is the default second key in RunCase::keys. A run that ends by waiting for a key still
// finds one, while the key stays far from anything the run does before that.
constexpr std::uint64_t late = 10'000'000;  // a key pressed long after the run has ended

// Builds the expected console output up to the consent question. The defaults pair with RunCase's
// defaults: installed 2.0 against file version 2.1. The "1.4" matches the first two bytes of the
// reports the version cases give the device model. The layout of the versions text comes from
// versions_text.
std::string prompt(const std::string& installed_rows = installed_2_0, const std::string& fresh = "2.1")
{
    return banner + "Connection OK. \n" + versions_text("1.4", fresh, installed_rows);
}

// Each figure starts with a carriage return, so the line is rewritten in place. For example,
// progress({0, 34, 68}) gives "\rLoad: 0 %\rLoad: 34 %\rLoad: 68 %". The figures in these cases
// follow 100 × 512 × i / payload, rounded down, for exchange i. For 1500 bytes that is 0, 34
// (51200/1500 = 34.1) and 68.
std::string progress(std::initializer_list<int> figures)
{
    std::string text = {};
    for (int figure : figures) {
        text += "\rLoad: " + std::to_string(figure) + " %";
    }
    return text;
}

// The image storage as the blocks carry it: the file, then zeros.
Bytes stored(const Bytes& file, std::size_t length)
{
    // Copies at most `length` bytes, then pads with zeros. A 1504-byte file stored at 2048 gains
    // 544 zeros. A 516-byte file stored at 512 loses its last 4 bytes, which is how the 512-byte
    // case shows that the trailer is never sent.
    Bytes bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), length)));
    bytes.resize(length, 0);
    return bytes;
}

std::uint32_t blocks_for(const Bytes& file)
{
    // Rounds the file minus its last 4 bytes up to whole 512-byte blocks. Examples: a 1504-byte
    // file gives 3, 516 gives 1, 517 gives 2, and a 4-byte file (empty payload) gives 0. The file
    // must hold at least 4 bytes.
    return static_cast<std::uint32_t>((file.size() - 4 + 511) / 512);
}

// Wake frames, query, erase, then each exchange's block and verdict.
Bytes wire(std::uint32_t frames, const Bytes& file, const std::vector<std::uint32_t>& blocks, const Bytes& verdicts)
{
    // Assembles the expected byte stream in wire order. The wake frames come first, then the
    // query, then the erase command, then the block and verdict of each exchange.
    Bytes bytes;
    for (std::uint32_t i = 0; i < frames; ++i) {
        bytes.insert(bytes.end(), wake.begin(), wake.end());
    }
    bytes.insert(bytes.end(), query.begin(), query.end());
    bytes.insert(bytes.end(), erase.begin(), erase.end());
    // Pads one block past the block count. Any index listed in `blocks`, up to the block count
    // itself, then stays inside the buffer.
    const Bytes image = stored(file, blocks_for(file) * 512u + 512u);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // The entries of `blocks` are block numbers, one per exchange, so a resent block appears
        // again. For example, {0, 1, 1, 1, 2} means block 1 was refused twice.
        const auto block = image.begin() + static_cast<std::ptrdiff_t>(blocks[i]) * 512;
        bytes.insert(bytes.end(), block, block + 512);
        // A shorter `verdicts` list models an exchange whose verdict never reached the device. For
        // example, wire(1, file, {0}, {}) ends with block 0 and no verdict after it.
        if (i < verdicts.size()) {
            bytes.push_back(verdicts[i]);
        }
    }
    return bytes;
}

// Every block once, in order, each echoed correctly.
Bytes complete_wire(std::uint32_t frames, const Bytes& file)
{
    // Block numbers 0 to n-1 in order, each paired with verdict 0x01, the verdict sent for an echo
    // that matches the block.
    std::vector<std::uint32_t> blocks(blocks_for(file));
    for (std::uint32_t i = 0; i < blocks.size(); ++i) {
        blocks[i] = i;
    }
    return wire(frames, file, blocks, Bytes(blocks.size(), 0x01));
}

// The driver reads made from this elapsed time on.
std::size_t reads_from(std::uint64_t at_ms)
{
    // Counts reads by their start time, inclusive. The callers pass the time of the last write to
    // check that exactly one read followed it.
    std::size_t reads = 0;
    for (const fake::DriverCall& read : fake::calls_of("read")) {
        reads += read.at_ms >= at_ms ? 1u : 0u;
    }
    return reads;
}

// The first driver call of `op` after the nth write (counted from 1) goes by `rule`.
void first_after_write(std::uint32_t nth, const std::string& op, const fake::CallRule& rule)
{
    // The hook lambda captures by copy and is not mutable, so its counters live behind shared
    // pointers. Each call then updates the same state.
    auto writes = std::make_shared<std::uint32_t>(0);
    auto done = std::make_shared<bool>(false);
    fake::set_call_hook([=](const std::string& call) -> std::optional<fake::CallRule> {
        // Fires once only, on the first call of `op` after exactly `nth` writes. For example, nth
        // = 3 with op "write" hits the fourth write (the first block), because writes 1 to 3 are
        // wake, query and erase.
        if (call == op && *writes == nth && !*done) {
            *done = true;
            return rule;
        }
        *writes += call == "write" ? 1u : 0u;
        return std::nullopt;
    });
}

// Every read made while the first `writes` writes are the last ones takes one byte at most,
// as when the device's bytes come one at a time.
void one_byte_a_read_until_write(std::uint32_t writes)
{
    // Counts the writes recorded so far on each call. With writes = 3, every read made before the
    // fourth write is capped at one byte. Those are all the reads made while waiting on the three
    // wake frames.
    fake::set_call_hook([writes](const std::string& call) -> std::optional<fake::CallRule> {
        if (call == "read" && fake::calls_of("write").size() <= writes) {
            return fake::CallRule{"read", 0, {}, 1u, {}};
        }
        return std::nullopt;
    });
}

// A first wake frame written 3 bytes short arms no deadline: one read, then the next frame.
void one_read_after_a_short_first_frame(Rig& rig, const Bytes&)
{
    // Of the six bytes of the first frame, only three were taken. Exactly one read must fall
    // between the first and second writes: the first read comes before the second write and the
    // second read comes after it. The unused file parameter fits RunCase::check.
    EXPECT_EQ(rig.record().wake_frames, 1u);
    const auto writes = fake::calls_of("write");
    const auto reads = fake::calls_of("read");
    EXPECT_EQ(writes[0].moved, 3u);
    EXPECT_LT(reads[0].at_ms, writes[1].at_ms);
    EXPECT_GE(reads[1].at_ms, writes[1].at_ms) << "a single read after the short write";
}

// One whole run: its inputs, the expected exit status and console text, and extra checks. The
// defaults describe a completed update of a 1500-byte payload (three blocks) at version 2.1 with
// one wake frame. A case that changes the exchange on the wire must replace `check`, because the
// default one demands the exact byte stream.
struct RunCase {
    const char* name;
    std::size_t payload = 1500;
    std::uint8_t major = 2;
    std::uint8_t minor = 1;
    // Pairs of elapsed milliseconds and key code, queued before the run. The default consents at 0
    // ms and leaves a key for the final wait.
    std::vector<std::pair<std::uint64_t, int>> keys = {{0, 'y'}, {late, 'q'}};
    std::function<void(Rig&)> setup = [](Rig&) {};
    // In these cases, 1 is the status of a completed update and 0 is the status of every other
    // ending.
    int exit_status = 1;
    std::string text = {};
    // Further checks; by default a completed update must have sent exactly the expected bytes.
    std::function<void(Rig&, const Bytes& file)> check = [](Rig& rig, const Bytes& file) {
        // The default check compares every byte the device received, and the image the device
        // model stored, against the file cut or padded to whole blocks.
        EXPECT_EQ(fake::sent_bytes(), complete_wire(1, file));
        EXPECT_EQ(rig.record().image, stored(file, std::size_t{blocks_for(file)} * 512));
    };
};

// SCOPED_TRACE tags each failure with the case name, since one TEST plays many cases. The order of
// steps matters: the file is written and the keys are queued before setup. Setup then changes
// rig.device and the driver rules before run(), so they hold for the whole run.
void play(const RunCase& run)
{
    SCOPED_TRACE(run.name);
    Rig rig;
    const Bytes file = make_update_file(sample_payload(run.payload), run.major, run.minor);
    write_update_file(file);
    for (const auto& [at, code] : run.keys) {
        fake::press_key(at, code);
    }
    run.setup(rig);
    EXPECT_EQ(rig.run(), run.exit_status);
    EXPECT_EQ(fake::console_text(), run.text);
    run.check(rig, file);
}

TEST(WholeRun, WakeFramesStopAtTheAnswerAndASilentWakeReopensAt115200)
{
    // Three blocks for the default 1500-byte payload, shown as figures 0, 34 and 68.
    const std::string complete = prompt() + "Y \nErase OK.\n" + progress({0, 34, 68}) + success_end;
    const RunCase runs[] = {
        {.name = "answered at once: one frame", .text = complete},
        {.name = "answer with a 4th byte other than 0x00 counts as none",
         .setup =
             [](Rig& rig) {
                 // Neither answer counts as one, so three frames go out, matching the frame count
                 // of the silent case.
                 rig.device.wake_answers = {{0x5A, 0x5A, 0x64, 0x01, 0x71, 0x43}, {0x5A, 0x5A, 0x64, 0x01}};
             },
         .text = complete,
         .check =
             [](Rig& rig, const Bytes& file) {
                 EXPECT_EQ(rig.record().wake_frames, 3u);
                 EXPECT_EQ(fake::sent_bytes(), complete_wire(3, file));
             }},
        {.name = "answer to the second frame",
         .setup =
             [](Rig& rig) {
                 // The empty first entry leaves the first frame unanswered, and the second frame
                 // gets the full answer, so two frames are expected.
                 rig.device.wake_answers = {{}, wake_answer};
             },
         .text = complete,
         .check = [](Rig&, const Bytes& file) { EXPECT_EQ(fake::sent_bytes(), complete_wire(2, file)); }},
        {.name = "silent: exactly three frames, then the reopen at 115,200 baud",
         .setup = [](Rig& rig) { rig.device.wake_answers = {}; },
         .text = complete,
         .check =
             [](Rig&, const Bytes& file) {
                 EXPECT_EQ(fake::sent_bytes(), complete_wire(3, file));
                 // The port is first set to 1,500,000 baud. After the silent frames it is set to
                 // 115,200. Each setting comes with its own open and close.
                 const auto bauds = fake::calls_of("baud");
                 ASSERT_EQ(bauds.size(), 2u);
                 EXPECT_EQ(bauds[0].args[0], 1'500'000u);
                 EXPECT_EQ(bauds[1].args[0], 115'200u);
                 EXPECT_EQ(fake::calls_of("open").size(), 2u);
                 EXPECT_EQ(fake::calls_of("close").size(), 2u);
                 EXPECT_EQ(fake::pauses().at(0), 100u);
                 // Three unanswered waits of four 300 ms reads each before the reopen.
                 const auto opens = fake::calls_of("open");
                 // The extra 100 ms is the pause taken before the reopen: 3 × 1200 + 100 = 3700 ms
                 // between the two opens.
                 EXPECT_EQ(opens[1].at_ms - opens[0].at_ms, 3u * 1200u + 100u);
             }},
        {.name = "answer of 'Z' 'Z' 'd' alone: the 0x00 the buffer started with completes it",
         .setup =
             [](Rig& rig) {
                 // Only three of the six answer bytes arrive. The default check still demands a
                 // single wake frame.
                 rig.device.wake_answers = {{0x5A, 0x5A, 0x64}};
             },
         .text = complete},
        // Each attempt's wait ends with the one byte its read brings, placed at the start of the
        // buffer: no read brings the answer's whole start.
        {.name = "answer one byte at a time: three frames, each attempt ending with its byte",
         .setup = [](Rig&) { one_byte_a_read_until_write(3); },
         .text = complete,
         .check =
             [](Rig&, const Bytes& file) {
                 EXPECT_EQ(fake::sent_bytes(), complete_wire(3, file));
                 const auto opens = fake::calls_of("open");
                 // Three attempts in under 300 ms between opens. That shows each wait ended with
                 // its one-byte read instead of running out a whole 300 ms read.
                 EXPECT_LT(opens[1].at_ms - opens[0].at_ms, 300u) << "no attempt waits for more than its byte";
             }},
        {.name = "stale bytes complete the answer",
         .setup =
             [](Rig& rig) {
                 // The first frame gets four bytes that do not make an answer. The 'Z' brought
                 // after the second frame completes one, so two frames are expected.
                 rig.device.wake_answers = {{'X', 'Z', 'd', 0x00}, {'Z'}};
             },
         .text = complete,
         .check = [](Rig&, const Bytes& file) { EXPECT_EQ(fake::sent_bytes(), complete_wire(2, file)); }},
        {.name = "short write of the first frame: one read against the unarmed deadline",
         .setup = [](Rig&) { fake::add_rule({.op = "write", .nth = 1, .move_at_most = 3u}); },
         .text = complete,
         .check = one_read_after_a_short_first_frame},
        {.name = "wake frame write fails",
         .setup = [](Rig&) { fake::add_rule({.op = "write", .nth = 1, .status = 4u}); },
         .exit_status = 0,
         .text = banner + "Connection OK. \n" + failure_end,
         .check = [](Rig&, const Bytes&) { EXPECT_EQ(fake::calls_of("write").size(), 1u); }},
        {.name = "reopen fails: no 'Device not found!', nothing left to close",
         .setup = [](Rig&) { fake::add_rule({.op = "open", .nth = 2, .status = 2u}); },
         .exit_status = 0,
         .text = banner + "Connection OK. \n" + failure_end,
         .check = [](Rig&, const Bytes&) { EXPECT_EQ(fake::calls_of("close").size(), 1u); }},
        {.name = "reconfiguration fails",
         .setup = [](Rig&) { fake::add_rule({.op = "baud", .nth = 2, .status = 4u}); },
         .exit_status = 0,
         .text = banner + "Connection OK. \n" + failure_end,
         .check = [](Rig&, const Bytes&) { EXPECT_EQ(fake::calls_of("close").size(), 2u); }},
    };
    for (const RunCase& run : runs) {
        play(run);
    }
}

// The wait after a wake frame written short arms no deadline of its own: it makes one read
// against the deadline as the run found it. A second run in the process must find it as the
// first did, not as the run before left it.
TEST(WholeRun, ASecondRunInTheProcessFindsTheDeadlineAsTheFirstDid)
{
    const std::string complete = prompt() + "Y \nErase OK.\n" + progress({0, 34, 68}) + success_end;
    play({.name = "a complete run, whose last wait leaves the deadline armed", .text = complete});
    // The first run leaves the deadline armed and not yet reached, since its last wait was
    // answered in time.
    ASSERT_FALSE(deadline.reached);
    // Starting the second run's clock 1 ms after that arming means a deadline carried over would
    // still be running. The short-frame wait would then keep reading.
    // one_read_after_a_short_first_frame allows just one read, as it did when the deadline started
    // fresh.
    const std::uint32_t just_after_its_arming = deadline.armed_at + 1;
    play({.name = "then a short first wake frame, the clock starting 1 ms after that arming",
          .setup =
              [just_after_its_arming](Rig&) {
                  fake::set_tick_start(just_after_its_arming);
                  fake::add_rule({.op = "write", .nth = 1, .move_at_most = 3u});
              },
          .text = complete,
          .check = one_read_after_a_short_first_frame});
}

TEST(WholeRun, VersionsAreShownAndOnlyYOrNAnswersThePrompt)
{
    const std::string tail = "Y \nErase OK.\n" + progress({0, 34, 68}) + success_end;
    // Returns a setup that makes the device model reply to the query with `bytes`.
    const auto report = [](const Bytes& bytes) { return [bytes](Rig& rig) { rig.device.version_report = bytes; }; };
    const RunCase runs[] = {
        {.name = "2-byte report", .setup = report({1, 4}), .text = prompt("Old main firmware version: 0.0\n") + tail},
        // The wait ends with the read that brings the first byte; the bytes that did not come stay 0.
        {.name = "report one byte at a time: the first byte is the report",
         .keys = {{0, 'n'}},
         .setup =
             [](Rig&) {
                 // The first read after the query (write 2) takes one byte. The bootloader version
                 // shows as "1.0" because the other bytes stay 0. The run is then declined with
                 // 'n', so the default wire check is replaced by an empty one.
                 first_after_write(2, "read", {"read", 0, {}, 1u, {}});
             },
         .exit_status = 0,
         .text = banner + "Connection OK. \n" + versions_text("1.0", "2.1", "Old main firmware version: 0.0\n") +
                 "N \nExit.",
         .check = [](Rig&, const Bytes&) {}},
        {.name = "255.3 is a version",
         .setup = report({1, 4, 0xFF, 0x03}),
         .text = prompt("Old main firmware version: 255.3\nThis firmvare has more early version. \n") + tail},
        {.name = "installed 3.0, new 2.1: older by the major alone",
         .setup = report({1, 4, 3, 0}),
         .text = prompt("Old main firmware version: 3.0\nThis firmvare has more early version. \n") + tail},
        {.name = "0xFF 0xFF: none installed",
         .major = 0,
         .minor = 0,
         .setup = report({1, 4, 0xFF, 0xFF}),
         .text = prompt("Old main firmware not found. \n", "0.0") + tail},
        {.name = "installed 1.150, new 2.0: older",
         .major = 2,
         .minor = 0,
         .setup = report({1, 4, 1, 150}),
         .text = prompt("Old main firmware version: 1.150\nThis firmvare has more early version. \n", "2.0") + tail},
        {.name = "installed 2.0, new 1.100: no warning",
         .major = 1,
         .minor = 100,
         .setup = report({1, 4, 2, 0}),
         .text = prompt(installed_2_0, "1.100") + tail},
        {.name = "equal: identical only",
         .major = 2,
         .minor = 0,
         .setup = report({1, 4, 2, 0}),
         .text = prompt(installed_2_0 + "This firmvare has identical version. \n", "2.0") + tail},
        {.name = "other keys are ignored",
         .keys = {{0, 'a'}, {10, fake::function_key}, {20, '\r'}, {30, 0x1B}, {35, 0x00}, {40, 'Y'}, {late, 'q'}},
         .text = prompt() + tail},
        {.name = "n declines",
         .keys = {{0, 'n'}},
         .exit_status = 0,
         .text = prompt() + "N \nExit.",
         .check =
             [](Rig& rig, const Bytes&) {
                 // Declining sends no erase, closes both opens, and ends with a 1000 ms pause.
                 EXPECT_EQ(rig.record().erase_commands, 0u);
                 EXPECT_EQ(fake::calls_of("close").size(), 2u);
                 EXPECT_EQ(fake::pauses().back(), 1000u);
             }},
        {.name = "N declines",
         .keys = {{0, 'x'}, {0, 'N'}},
         .exit_status = 0,
         .text = prompt() + "N \nExit.",
         .check = [](Rig&, const Bytes&) {}},
        {.name = "no keyboard never consents",
         .keys = {},
         .exit_status = 0,
         .text = prompt() + "N \nExit.",
         .check = [](Rig& rig, const Bytes&) { EXPECT_EQ(rig.record().erase_commands, 0u); }},
        {.name = "y typed twice: the second press aborts after the first block",
         .keys = {{0, 'y'}, {0, 'y'}},
         .exit_status = 0,
         .text = prompt() + "Y \nErase OK.\n" + progress({0}) + aborted_end,
         .check =
             [](Rig& rig, const Bytes&) {
                 EXPECT_EQ(rig.record().exchanges, 1u);
                 EXPECT_EQ(fake::keys_left(), 1u);
             }},
        // Writes 1 and 2: the wake frame (answered at 1 ms, its deadline armed at 0 for 1000 ms)
        // and the version query.
        {.name = "query taken in part: its reply wait runs against the wake's deadline",
         .setup = [](Rig&) { fake::add_rule({.op = "write", .nth = 2, .move_at_most = 2u}); },
         .exit_status = 0,
         .text = banner + "Connection OK. \n" + failure_end,
         .check =
             [](Rig&, const Bytes&) {
                 const auto reads = fake::calls_of("read");
                 EXPECT_GT(fake::calls_of("write")[1].at_ms, 100u);
                 EXPECT_GE(reads.back().end_ms, 1000u);
                 EXPECT_LE(reads.back().end_ms, 1300u) << "no new deadline for a query taken in part";
             }},
        {.name = "query taken in part after a silent wake: one read against the passed deadline",
         .setup =
             [](Rig& rig) {
                 rig.device.wake_answers = {};
                 // The three silent frames come before the query, so the query is the fourth
                 // write.
                 fake::add_rule({.op = "write", .nth = 4, .move_at_most = 2u});  // writes 1-3: the wake frames
             },
         .exit_status = 0,
         .text = banner + "Connection OK. \n" + failure_end,
         .check = [](Rig&, const Bytes&) { EXPECT_EQ(reads_from(fake::calls_of("write").back().at_ms), 1u); }},
        {.name = "no version answer",
         .setup = [](Rig& rig) { rig.device.version_report = {}; },
         .exit_status = 0,
         .text = banner + "Connection OK. \n" + failure_end,
         .check = [](Rig&, const Bytes&) {}},
        {.name = "key pressed during the wake, then the version query fails: no wait",
         .keys = {{50, 'k'}},
         .setup = [](Rig& rig) { rig.device.version_report = {}; },
         .exit_status = 0,
         .text = banner + "Connection OK. \n" + failure_end,
         .check =
             [](Rig&, const Bytes&) {
                 EXPECT_FALSE(fake::waited_for_missing_key());
                 EXPECT_EQ(fake::keys_left(), 1u);
             }},
    };
    for (const RunCase& run : runs) {
        play(run);
    }
}

TEST(WholeRun, EraseNeedsBothRepliesWithinTheirDeadlines)
{
    // TimedReply pairs reply bytes with their delay. The erase cases list the delay of the second
    // reply from the first, as the case names show.
    const auto erase_replies = [](const std::vector<TimedReply>& replies) {
        return [replies](Rig& rig) { rig.device.erase_replies = replies; };
    };
    // Measures from the last write (the erase command) to the end of the last read, and checks the
    // result against a range in milliseconds.
    const auto erase_wait = [](std::uint64_t at_least, std::uint64_t at_most) {
        return [=](Rig&, const Bytes&) {
            const auto writes = fake::calls_of("write");
            const auto last = fake::calls_of("read").back();
            EXPECT_GE(last.end_ms - writes.back().at_ms, at_least);
            EXPECT_LE(last.end_ms - writes.back().at_ms, at_most);
        };
    };
    const RunCase runs[] = {
        {.name = "0xF0 first: failure at once, no second byte awaited",
         .setup = erase_replies({{{0xF0}, 5}, {{0xF0}, 10}}),
         .exit_status = 0,
         .text = prompt() + "Y \n" + failure_end,
         .check = erase_wait(5, 5)},
        {.name = "second reply 4.9 s after the first",
         .setup = erase_replies({{{0x0F}, 5}, {{0xF0}, 4900}}),
         .text = prompt() + "Y \nErase OK.\n" + progress({0, 34, 68}) + success_end},
        {.name = "second reply 5 s after the first: too late",
         .setup = erase_replies({{{0x0F}, 5}, {{0xF0}, 5000}}),
         .exit_status = 0,
         .text = prompt() + "Y \n" + failure_end,
         .check = erase_wait(5005, 5005)},
        {.name = "no second reply",
         .setup = erase_replies({{{0x0F}, 5}}),
         .exit_status = 0,
         .text = prompt() + "Y \n" + failure_end,
         .check = erase_wait(5000, 5305)},
        {.name = "second reply other than 0xF0",
         .setup = erase_replies({{{0x0F}, 5}, {{0x0F}, 100}}),
         .exit_status = 0,
         .text = prompt() + "Y \n" + failure_end,
         .check = erase_wait(105, 105)},
        {.name = "no reply at all",
         .setup = erase_replies({}),
         .exit_status = 0,
         .text = prompt() + "Y \n" + failure_end,
         .check = erase_wait(1000, 1200)},
        // Writes 1-3: wake frame, version query, erase command; the query's reply deadline
        // was armed at about 101 ms.
        {.name = "command taken in part, answer given at once: the query's deadline still runs",
         .setup = [](Rig&) { fake::add_rule({.op = "write", .nth = 3, .move_at_most = 5u}); },
         .exit_status = 0,
         .text = prompt() + "Y \n" + failure_end,
         .check =
             [](Rig&, const Bytes&) {
                 // The wait is measured from the query's write. The run still ends within the
                 // query's 1000 ms plus one read.
                 const auto query_written = fake::calls_of("write")[1].at_ms;
                 const auto last = fake::calls_of("read").back();
                 EXPECT_GE(last.end_ms, query_written + 1000);
                 EXPECT_LE(last.end_ms, query_written + 1300) << "no new deadline for a command taken in part";
             }},
        {.name = "command taken in part, answer given late: one read, then the ending",
         .keys = {{5000, 'y'}},
         .setup = [](Rig&) { fake::add_rule({.op = "write", .nth = 3, .move_at_most = 5u}); },
         .exit_status = 0,
         .text = prompt() + "Y \n" + failure_end,
         .check = [](Rig&, const Bytes&) { EXPECT_EQ(reads_from(fake::calls_of("write").back().at_ms), 1u); }},
    };
    for (const RunCase& run : runs) {
        play(run);
    }
}

TEST(WholeRun, BlocksCarryTheImageAsStoredAndProgressCountsUp)
{
    const auto done = [](std::initializer_list<int> figures) {
        return prompt() + "Y \nErase OK.\n" + progress(figures) + success_end;
    };
    // Checks the final 512 bytes of the stored image. The first payload_bytes + trailer_bytes of
    // them must equal the file at the same offset, and the rest must be zeros. For 513 bytes, the
    // image is 1024 long and holds file bytes 512 to 516 in its last block.
    const auto last_block = [](std::size_t payload_bytes, std::size_t trailer_bytes) {
        return [=](Rig& rig, const Bytes& file) {
            EXPECT_EQ(fake::sent_bytes(), complete_wire(1, file));
            const Bytes& image = rig.record().image;
            ASSERT_GE(image.size(), 512u);
            const Bytes last(image.end() - 512, image.end());
            const std::size_t start = image.size() - 512;
            EXPECT_TRUE(std::equal(last.begin(),
                                   last.begin() + static_cast<std::ptrdiff_t>(payload_bytes + trailer_bytes),
                                   file.begin() + static_cast<std::ptrdiff_t>(start)));
            EXPECT_TRUE(std::all_of(last.begin() + static_cast<std::ptrdiff_t>(payload_bytes + trailer_bytes),
                                    last.end(), [](std::uint8_t b) { return b == 0; }));
        };
    };
    const RunCase runs[] = {
        {.name = "empty payload: no block, no progress line",
         .payload = 0,
         .text = prompt() + "Y \nErase OK.\n" + success_end,
         .check =
             [](Rig& rig, const Bytes& file) {
                 EXPECT_EQ(rig.record().exchanges, 0u);
                 EXPECT_EQ(fake::sent_bytes(), complete_wire(1, file));
             }},
        {.name = "1 byte", .payload = 1, .text = done({0}), .check = last_block(1, 4)},
        {.name = "512 bytes: the trailer is never sent",
         .payload = 512,
         .text = done({0}),
         .check = last_block(512, 0)},
        {.name = "513 bytes", .payload = 513, .text = done({0, 99}), .check = last_block(1, 4)},
        {.name = "1,024 bytes", .payload = 1024, .text = done({0, 50})},
        {.name = "3 blocks and one byte",
         .payload = 3 * 512 + 1,
         .text = done({0, 33, 66, 99}),
         .check = last_block(1, 4)},
    };
    for (const RunCase& run : runs) {
        play(run);
    }
}

TEST(WholeRun, RefusedBlocksAreSentAgainUntilTheTwentiethAndEveryEchoIsJudged)
{
    // Sets the status the device model returns for each listed exchange index. Exchanges count
    // every sending of a block, resends included.
    const auto refusing = [](const std::vector<std::uint32_t>& exchanges, std::uint8_t status = 0x00) {
        return [=](Rig& rig) {
            for (std::uint32_t e : exchanges) {
                rig.device.block_status[e] = status;
            }
        };
    };
    // 5 blocks; 19 refusals spread over them: exchanges 0-3 refuse block 0, 4 takes it, 5-8
    // refuse block 1, and so on; exchanges 20-22 refuse block 4.
    std::vector<std::uint32_t> nineteen;
    // Skipping every e with e % 5 == 4 gives 0-3, 5-8, 10-13, 15-18 and 20-22, which is nineteen
    // exchanges. Exchanges 4, 9, 14 and 19 are left to accept blocks 0 to 3.
    for (std::uint32_t e = 0; e < 24 && nineteen.size() < 19; ++e) {
        if (e % 5 != 4) {
            nineteen.push_back(e);
        }
    }
    std::vector<std::uint32_t> twenty = nineteen;
    // Refusing exchange 23 as well makes twenty refusals. The run stops at the 24th exchange with
    // blocks 0 to 3 accepted.
    twenty.push_back(23);  // the last block's first exchange
    constexpr std::size_t five_blocks = 5 * std::size_t{512};
    // Changes one echo byte at `position` in exchanges 0 and 2. Exchange 1 echoes unchanged.
    const auto with_echo_changed_at = [](std::uint32_t position) {
        return [=](Rig& rig) {
            rig.device.echo_changed_at[0] = position;
            rig.device.echo_changed_at[2] = position;
        };
    };
    // A wrong echo draws verdict 0xFF, but the block is not sent again. All three blocks count as
    // accepted, and the wire shows no resend.
    const auto verdicts_0xff_at_0_and_2 = [](Rig& rig, const Bytes& file) {
        EXPECT_EQ(rig.record().verdicts, (Bytes{0xFF, 0x01, 0xFF}));
        EXPECT_EQ(fake::sent_bytes(), wire(1, file, {0, 1, 2}, {0xFF, 0x01, 0xFF}));
        EXPECT_EQ(rig.record().blocks_accepted, 3u);
    };
    const RunCase runs[] = {
        {.name = "19 refusals over the transfer are survived",
         .payload = five_blocks,
         .setup = refusing(nineteen),
         .text = prompt() + "Y \nErase OK.\n" + progress({0, 20, 40, 60, 80}) + success_end,
         .check =
             [](Rig& rig, const Bytes& file) {
                 EXPECT_EQ(rig.record().blocks_refused, 19u);
                 EXPECT_EQ(rig.record().image, stored(file, five_blocks));
             }},
        {.name = "the 20th refusal ends the run before any progress output",
         .payload = five_blocks,
         .setup = refusing(twenty),
         .exit_status = 0,
         .text = prompt() + "Y \nErase OK.\n" + progress({0, 20, 40, 60}) + failure_end,
         .check =
             [](Rig& rig, const Bytes&) {
                 EXPECT_EQ(rig.record().exchanges, 24u);
                 EXPECT_EQ(rig.record().blocks_accepted, 4u);
             }},
        // Each exchange takes 20 ms from 404 ms on: the key comes during the 24th.
        {.name = "a key pending at the 20th refusal: the exchange-failure ending, which ends at once",
         .payload = five_blocks,
         .keys = {{0, 'y'}, {404 + 23 * 20 + 5, 'x'}},
         .setup =
             [=](Rig& rig) {
                 refusing(twenty)(rig);
                 rig.device.echo_delay_ms = 10;
                 rig.device.status_delay_ms = 10;
             },
         .exit_status = 0,
         .text = prompt() + "Y \nErase OK.\n" + progress({0, 20, 40, 60}) + failure_end,
         .check =
             [](Rig& rig, const Bytes&) {
                 EXPECT_EQ(rig.record().exchanges, 24u);
                 EXPECT_FALSE(fake::waited_for_missing_key());
                 EXPECT_EQ(fake::keys_left(), 1u);
             }},
        {.name = "a refused block is sent again with the same bytes",
         .payload = 1500,
         .setup = refusing({1, 2}, 0x7F),
         .text = prompt() + "Y \nErase OK.\n" + progress({0, 34, 68}) + success_end,
         .check =
             [](Rig&, const Bytes& file) {
                 EXPECT_EQ(fake::sent_bytes(), wire(1, file, {0, 1, 1, 1, 2}, {1, 1, 1, 1, 1}));
             }},
        {.name = "echo differs in its first byte: verdict 0xFF, accepted all the same",
         .setup = with_echo_changed_at(0),
         .text = prompt() + "Y \nErase OK.\n" + progress({0, 34, 68}) + success_end,
         .check = verdicts_0xff_at_0_and_2},
        {.name = "echo differs in a middle byte",
         .setup = with_echo_changed_at(255),
         .text = prompt() + "Y \nErase OK.\n" + progress({0, 34, 68}) + success_end,
         .check = verdicts_0xff_at_0_and_2},
        {.name = "echo differs in its last byte",
         .setup = with_echo_changed_at(511),
         .text = prompt() + "Y \nErase OK.\n" + progress({0, 34, 68}) + success_end,
         .check = verdicts_0xff_at_0_and_2},
        {.name = "the first exchange refused, then silence: the figure 0 was shown at the first exchange",
         .setup =
             [](Rig& rig) {
                 rig.device.block_status[0] = 0x00;
                 rig.device.silent_from_exchange = 1;
             },
         .exit_status = 0,
         .text = prompt() + "Y \nErase OK.\n" + progress({0}) + failure_end,
         .check = [](Rig& rig, const Bytes&) { EXPECT_EQ(rig.record().blocks_refused, 1u); }},
        {.name = "silent from the second block on",
         .setup = [](Rig& rig) { rig.device.silent_from_exchange = 1; },
         .exit_status = 0,
         .text = prompt() + "Y \nErase OK.\n" + progress({0}) + failure_end,
         .check = [](Rig& rig, const Bytes&) { EXPECT_EQ(rig.record().blocks_accepted, 1u); }},
        {.name = "block write not taken",
         .setup =
             [](Rig&) {
                 // Writes 4 to 11 take nothing. The block is offered until its 1000 ms deadline
                 // runs out, and no exchange is counted.
                 for (std::uint32_t nth = 4; nth < 12; ++nth) {  // writes 1-3: wake, query, erase
                     fake::add_rule({.op = "write", .nth = nth, .move_at_most = 0u});
                 }
             },
         .exit_status = 0,
         .text = prompt() + "Y \nErase OK.\n" + failure_end,
         .check =
             [](Rig& rig, const Bytes&) {
                 const auto writes = fake::calls_of("write");
                 EXPECT_EQ(rig.record().exchanges, 0u);
                 EXPECT_GE(writes.back().end_ms - writes[3].at_ms, 1000u);
                 EXPECT_LE(writes.back().end_ms - writes[3].at_ms, 1300u);
             }},
        // Every wait of an exchange has its own 1000 ms: a block taken after 600 ms, its echo 600 ms
        // later, a verdict taken after 600 ms and its status 600 ms later make an accepted block.
        {.name = "each wait of an exchange has a deadline of its own",
         .payload = 500,
         .setup =
             [](Rig& rig) {
                 // Writes 4 and 5 are taken only after 600 ms. The echo and status are each
                 // delayed 600 ms. Every wait stays under 1000 ms while the exchange as a whole
                 // runs 2400 ms.
                 fake::add_rule({"write", 4, {}, {}, 600u});  // writes 1-3: wake, query, erase
                 fake::add_rule({"write", 5, {}, {}, 600u});
                 rig.device.echo_delay_ms = 600;
                 rig.device.status_delay_ms = 600;
             },
         .text = prompt() + "Y \nErase OK.\n" + progress({0}) + success_end},
        {.name = "status byte too late",
         .setup = [](Rig& rig) { rig.device.status_delay_ms = 1500; },
         .exit_status = 0,
         .text = prompt() + "Y \nErase OK.\n" + failure_end,
         .check =
             [](Rig&, const Bytes&) {
                 const auto verdict_written = fake::calls_of("write").back();
                 const auto last = fake::calls_of("read").back();
                 // The last write is the one-byte verdict. The status wait after it is bounded by
                 // its own 1000 ms plus one read.
                 EXPECT_EQ(verdict_written.args[0], 1u);
                 EXPECT_GE(last.end_ms - verdict_written.end_ms, 1000u);
                 EXPECT_LE(last.end_ms - verdict_written.end_ms, 1300u);
             }},
        {.name = "verdict write not taken",
         .setup =
             [](Rig&) {
                 for (std::uint32_t nth = 5; nth < 12; ++nth) {  // writes 1-4: wake, query, erase, block
                     fake::add_rule({.op = "write", .nth = nth, .move_at_most = 0u});
                 }
             },
         .exit_status = 0,
         .text = prompt() + "Y \nErase OK.\n" + failure_end,
         .check =
             [](Rig& rig, const Bytes& file) {
                 // The verdict is offered again and again until its deadline, and never reaches the device.
                 const auto writes = fake::calls_of("write");
                 ASSERT_GE(writes.size(), 5u);
                 for (std::size_t i = 4; i < writes.size(); ++i) {
                     // Every write from the fifth on carries the single verdict byte 0x01 and
                     // moves none of it.
                     EXPECT_EQ(writes[i].bytes, Bytes{0x01});
                     EXPECT_EQ(writes[i].moved, 0u);
                 }
                 EXPECT_GE(writes.back().end_ms - writes[4].at_ms, 1000u);
                 EXPECT_LE(writes.back().end_ms - writes[4].at_ms, 1300u);
                 EXPECT_TRUE(rig.record().verdicts.empty());
                 EXPECT_EQ(fake::sent_bytes(), wire(1, file, {0}, {}));
             }},
        // Each driver call must move the whole block or the whole echo; counts of separate calls
        // are never added up, and a block is offered again from its start.
        {.name = "an echo split over two reads is not pieced together: the exchange fails",
         .setup = [](Rig&) { first_after_write(4, "read", {.op = "read", .nth = 0, .move_at_most = 200u}); },
         .exit_status = 0,
         .text = prompt() + "Y \nErase OK.\n" + failure_end,
         .check =
             [](Rig& rig, const Bytes& file) {
                 const auto writes = fake::calls_of("write");
                 ASSERT_EQ(writes.size(), 4u) << "no verdict for an echo in pieces";
                 std::vector<std::uint32_t> echo_reads;
                 for (const fake::DriverCall& read : fake::calls_of("read")) {
                     if (read.at_ms >= writes[3].end_ms) {
                         echo_reads.push_back(read.moved);
                     }
                 }
                 // The first two reads after the block write bring the 200 and 312 bytes of the
                 // split echo.
                 ASSERT_GE(echo_reads.size(), 3u);
                 EXPECT_EQ(echo_reads[0], 200u);
                 EXPECT_EQ(echo_reads[1], 312u);
                 EXPECT_TRUE(rig.record().verdicts.empty());
                 EXPECT_EQ(fake::sent_bytes(), wire(1, file, {0}, {}));
             }},
        // The device has the first 100 bytes twice, so its echo differs and the verdict says
        // so; what it makes of the stream after that is its own (the model takes every block).
        {.name = "a block write taken in part is offered again whole, from its start",
         .setup = [](Rig&) { first_after_write(3, "write", {.op = "write", .nth = 0, .move_at_most = 100u}); },
         .text = prompt() + "Y \nErase OK.\n" + progress({0, 34, 68}) + success_end,
         .check =
             [](Rig&, const Bytes& file) {
                 const auto writes = fake::calls_of("write");
                 ASSERT_GE(writes.size(), 6u);
                 EXPECT_EQ(writes[3].moved, 100u);
                 EXPECT_EQ(writes[4].moved, 512u);
                 EXPECT_EQ(writes[4].bytes, writes[3].bytes) << "the same 512 bytes again";
                 EXPECT_EQ(writes[5].bytes, Bytes{0xFF}) << "the verdict on the echo of the doubled start";
                 // The expected stream is wake, query and erase, then the 100 bytes taken, then
                 // the whole first block. Only this prefix of the bytes sent is compared.
                 Bytes expected = wire(1, file, {}, {});
                 const Bytes first_block(file.begin(), file.begin() + 512);
                 expected.insert(expected.end(), first_block.begin(), first_block.begin() + 100);
                 expected.insert(expected.end(), first_block.begin(), first_block.end());
                 ASSERT_GE(fake::sent_bytes().size(), expected.size());
                 EXPECT_TRUE(std::equal(expected.begin(), expected.end(), fake::sent_bytes().begin()));
             }},
    };
    for (const RunCase& run : runs) {
        play(run);
    }
}

TEST(WholeRun, KeyPressStopsTheTransfer)
{
    // The wake answer comes at 1 ms, the reopen pause ends at 101 ms, the report at 102 ms,
    // the erase ends 302 ms after that (at 404 ms), and each block takes 20 ms (its echo and
    // its status 10 ms each).
    const auto slow_blocks = [](Rig& rig) {
        rig.device.echo_delay_ms = 10;
        rig.device.status_delay_ms = 10;
    };
    const RunCase runs[] = {
        {.name = "key during the transfer",
         .payload = 10 * std::size_t{512},
         .keys = {{0, 'y'}, {404 + 45, ' '}},
         .setup = slow_blocks,
         .exit_status = 0,
         .text = prompt() + "Y \nErase OK.\n" + progress({0, 10, 20}) + aborted_end,
         .check =
             [](Rig& rig, const Bytes&) {
                 EXPECT_EQ(rig.record().exchanges, 3u);
                 EXPECT_EQ(fake::pauses().back(), 1000u);
                 EXPECT_EQ(fake::calls_of("close").size(), 2u);
                 EXPECT_EQ(fake::unread_keys(), std::vector<int>{' '}) << "the key that stopped it is left unread";
             }},
        // Ctrl+C is a key only while the console is taken over; otherwise it would end the process.
        {.name = "Ctrl+C is a key like any other",
         .payload = 10 * std::size_t{512},
         .keys = {{0, 'y'}, {404 + 45, fake::ctrl_c}},
         .setup = slow_blocks,
         .exit_status = 0,
         .text = prompt() + "Y \nErase OK.\n" + progress({0, 10, 20}) + aborted_end,
         .check =
             [](Rig& rig, const Bytes&) {
                 EXPECT_EQ(rig.record().exchanges, 3u);
                 // Ctrl+C reached the run as an ordinary key and is left unread, with no interrupt
                 // recorded.
                 EXPECT_FALSE(fake::interrupted()) << "Ctrl+C came while the console was not taken over";
                 EXPECT_EQ(fake::unread_keys(), std::vector<int>{fake::ctrl_c});
             }},
        {.name = "key during the erase",
         .payload = 10 * std::size_t{512},
         .keys = {{0, 'y'}, {200, fake::function_key}},
         .setup = slow_blocks,
         .exit_status = 0,
         .text = prompt() + "Y \nErase OK.\n" + progress({0}) + aborted_end,
         .check = [](Rig& rig, const Bytes&) { EXPECT_EQ(rig.record().exchanges, 1u); }},
        {.name = "key after the last accepted block",
         .payload = 2 * std::size_t{512},
         .keys = {{0, 'y'}, {404 + 35, 'x'}},
         .setup = slow_blocks,
         .exit_status = 0,
         .text = prompt() + "Y \nErase OK.\n" + progress({0, 50}) + aborted_end,
         .check = [](Rig& rig, const Bytes&) { EXPECT_EQ(rig.record().blocks_accepted, 2u); }},
    };
    for (const RunCase& run : runs) {
        play(run);
    }
}

TEST(WholeRun, FileAndDeviceEndingsShowTheirTextsWithoutTouchingTheDevice)
{
    Rig rig;
    // No update file: the run prints its message, pauses 1000 ms, and never calls the driver.
    remove_update_file();
    EXPECT_EQ(rig.run(), 0);
    EXPECT_EQ(fake::console_text(), banner + "Update-file not found.");
    EXPECT_EQ(fake::pauses(), std::vector<std::uint32_t>{1000});
    EXPECT_TRUE(fake::calls().empty()) << "the device is never opened";

    Rig damaged;
    Bytes file = make_update_file(sample_payload(100), 1, 1);
    // Changing the last bit of a valid file is enough for the run to reject it before opening the
    // device.
    file.back() ^= 1;
    write_update_file(file);
    EXPECT_EQ(damaged.run(), 0);
    EXPECT_EQ(fake::console_text(), banner + "Hex-file error.");
    EXPECT_TRUE(fake::calls().empty());

    Rig short_file;
    // A 2-byte file is rejected with the same message.
    write_update_file({0x01, 0x02});
    EXPECT_EQ(short_file.run(), 0);
    EXPECT_EQ(fake::console_text(), banner + "Hex-file error.");

    Rig absent;
    write_update_file(make_update_file(sample_payload(100), 1, 1));
    // The device is absent. The run prints its ending and waits for the key at 7000 ms, and it
    // closes nothing because nothing was opened.
    fake::set_device_present(false);
    fake::press_key(7000, 'q');
    EXPECT_EQ(absent.run(), 0);
    EXPECT_EQ(fake::console_text(), banner + "Device not found! \n" + failure_end);
    EXPECT_TRUE(fake::calls_of("close").empty());
    EXPECT_EQ(fake::elapsed(), 7000u) << "waits for the key";
}

TEST(WholeRun, FullSizeImageIsSentWholeWithItsLastBlockZeroFilled)
{
    // A payload of 4,999,996 bytes plus the 4-byte trailer makes a 5,000,000-byte file. That gives
    // (4,999,996 + 511) / 512 = 9766 blocks, holding 9766 × 512 = 5,000,192 bytes.
    RunCase run{.name = "5,000,000-byte file", .payload = 4'999'996};
    std::string figures;
    // Every figure from 0 to 99 appears exactly once across the 9766 exchanges.
    for (int figure = 0; figure <= 99; ++figure) {
        figures += "\rLoad: " + std::to_string(figure) + " %";
    }
    run.text = prompt() + "Y \nErase OK.\n" + figures + success_end;
    run.check = [](Rig& rig, const Bytes& file) {
        EXPECT_EQ(rig.record().blocks_accepted, 9766u);
        EXPECT_EQ(fake::sent_bytes(), complete_wire(1, file));
        // The last block starts at 4,999,680: 316 payload bytes, the trailer, 192 zeros.
        const Bytes& image = rig.record().image;
        ASSERT_EQ(image.size(), 9766u * 512u);
        EXPECT_TRUE(std::equal(image.begin() + 4'999'680, image.begin() + 5'000'000, file.begin() + 4'999'680));
        // The 192 bytes after the file's end, up to 5,000,192, must all be zero.
        EXPECT_TRUE(std::all_of(image.begin() + 5'000'000, image.end(), [](std::uint8_t b) { return b == 0; }));
    };
    play(run);
}

}  // namespace
