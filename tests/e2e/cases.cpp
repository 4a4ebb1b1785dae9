// SPDX-License-Identifier: MIT
#include "tests/e2e/cases.h"

#include <csignal>

// Defined before the rest: the steps below are made of them.
const std::string not_found =
    "Update program start. \r\n"
    "Device not found! \r\n"
    "\r\n"
    "Data exchange error.\r\n"
    "Press any key to exit.";
const std::string prompt = "(Y or N)? ";
const std::string line_bootloader = "115200 baud, 8N1, raw, no flow control";
const std::string line_wake = "1500000 baud, 8N1, raw, no flow control";

namespace {

// The screen up to the prompt with the simulator's default versions and an update file
// of version 2.1. The terminal turns every line break into CR LF.
const std::string versions_and_prompt =
    "Update program start. \r\n"
    "Connection OK. \r\n"
    "Bootloader firmware version: 1.4\r\n"
    "New main firmware version: 2.1\r\n"
    "Old main firmware version: 2.0\r\n"
    "Do you want to continue (Y or N)? ";
const std::string aborted_end = "\r\nFirmware update terminated by user.";
const std::string press_any_key = "Press any key to exit.";

const std::vector<Step> update_and_leave{{prompt, "y"}, {press_any_key, " "}};

// Keys typed while the updater looks at the keyboard without reading it (the key wait of the
// last two endings, the key test after each block) are left for whatever reads the terminal
// next; only the answer at the prompt, and the keys it passed over, are taken.
const std::string up = "\x1b[A";
const std::string down = "\x1b[B";
const std::string f5 = "\x1b[15~";

const Skip demo_is_for_linux{Platform::windows_under_wine, Check::whole_row, "veltrik-demo is built for Linux only"};
// Not even a program of twenty lines that reads console input with processed input off gets
// the key: wine's console ends first.
const Skip ctrl_c_ends_wine_console{Platform::windows_under_wine, Check::whole_row,
                                    "Ctrl+C typed into its terminal ends wine 8's console, even with processed "
                                    "input off, so the key cannot reach the updater"};
const Skip lock_files_are_linux{Platform::windows_under_wine, Check::whole_row,
                                "lock files in /var/lock are the Linux serial lines' convention; the Windows "
                                "program keeps other programs out through the driver library"};
const Skip no_signal_on_windows{Platform::windows_under_wine, Check::whole_row,
                                "a Windows program is ended by no POSIX signal"};
const Skip console_is_the_standard_io{Platform::windows_under_wine, Check::whole_row,
                                      "the launcher under wine gives the program the console as its standard input "
                                      "and output; it sets up no file or pipe in their place"};

}  // namespace

const std::string confirmed = versions_and_prompt + "Y \r\nErase OK.\r\n";
const std::string success_end = "\r\nFirmWare update OK.\r\nPress any key to exit.";
const std::string failure_end = "\r\nData exchange error.\r\nPress any key to exit.";
const std::string key_wait = "\x01(waiting for a key)";

const std::vector<E2eCase>& e2e_cases()
{
    static const std::vector<E2eCase> cases = {
        {"complete_update", Entry::product, true, {}, 20000, update_and_leave, confirmed, success_end, 1, Image::whole,
         {{"wake frames", "1"}, {"blocks refused", "0"}, {"verdicts FF (echo differs)", "0"}, {"stray bytes", "0"},
          {"line at wake", line_wake}, {"line at version query", line_bootloader}, {"line at erase", line_bootloader},
          {"line at transfer", line_bootloader}},
         " ", true, "", false, false,
         {{Platform::windows_under_wine, Check::allocations,
           "allocations are counted by a library that the Linux loader preloads; wine loads no such library"}}},
        {"complete_update_demo", Entry::demo, true, {}, 5000, update_and_leave, confirmed, success_end, 1, Image::whole,
         {{"blocks refused", "0"}, {"line at transfer", line_bootloader}}, " ", false, "", false, false,
         {demo_is_for_linux}},
        // Enter: the terminal turns its CR into a line feed as it arrives, for the shell as well.
        {"ignored_keys_and_the_answer_are_taken_enter_is_left", Entry::product, true, {}, 1024,
         {{prompt, "q" + up + "7y"}, {press_any_key, "\r"}}, confirmed, success_end, 1, Image::whole, {}, "\n"},
        {"payload_of_one_block_and_a_byte", Entry::product, true, {}, 513, {{prompt, "Y"}, {press_any_key, down}},
         confirmed, success_end, 1, Image::whole, {{"block exchanges", "2"}}, down},
        {"device_never_answers_the_wake", Entry::product, true, {"--wake-silent", "3"}, 1000, update_and_leave, confirmed,
         success_end, 1, Image::whole, {{"wake frames", "3"}, {"version queries", "1"}}, " "},
        {"declined_with_n", Entry::product, true, {}, 5000, {{prompt, "n"}}, versions_and_prompt + "N \r\nExit.", "", 0,
         Image::none, {{"version queries", "1"}, {"erase commands", "0"}, {"bytes received", "10"}}, ""},
        {"aborted_with_a_key", Entry::product, true, {}, 60000, {{prompt, "Y"}, {"Load: 5 %", "x"}}, confirmed,
         aborted_end, 0, Image::some_blocks, {{"blocks refused", "0"}}, "x"},
        {"aborted_with_f5", Entry::product, true, {}, 60000, {{prompt, "y"}, {"Load: 3 %", f5}}, confirmed, aborted_end,
         0, Image::some_blocks, {{"blocks refused", "0"}}, f5},
        {"aborted_with_ctrl_c", Entry::product, true, {}, 60000, {{prompt, "y"}, {"Load: 5 %", "\x03"}}, confirmed,
         aborted_end, 0, Image::some_blocks, {{"blocks refused", "0"}}, "\x03", false, "", false, false,
         {ctrl_c_ends_wine_console}},
        {"aborted_with_ctrl_c_demo", Entry::demo, true, {}, 60000, {{prompt, "y"}, {"Load: 3 %", "\x03"}}, confirmed,
         aborted_end, 0, Image::some_blocks, {}, "\x03", false, "", false, false, {demo_is_for_linux}},
        {"second_y_at_the_prompt_aborts_after_the_first_block", Entry::product, true, {}, 60000, {{prompt, "yy"}},
         confirmed, aborted_end, 0, Image::some_blocks, {{"block exchanges", "1"}, {"blocks accepted", "1"}}, "y"},
        {"refused_blocks_are_sent_again", Entry::product, true, {"--refuse", "1,4-5,9"}, 6000, update_and_leave,
         confirmed, success_end, 1, Image::whole, {{"block exchanges", "16"}, {"blocks refused", "4"}}, " "},
        {"twentieth_refusal_ends_the_run", Entry::product, true, {"--refuse", "2-21"}, 20000,
         {{prompt, "y"}, {press_any_key, "q"}}, confirmed, failure_end, 0, Image::some_blocks,
         {{"block exchanges", "21"}, {"blocks accepted", "1"}, {"blocks refused", "20"}}, "q"},
        {"corrupted_echoes_still_accepted", Entry::product, true, {"--bad-echo", "2,6", "--bad-echo-byte", "511"}, 5000,
         update_and_leave, confirmed, success_end, 1, Image::whole,
         {{"verdicts FF (echo differs)", "2"}, {"verdicts 01 (echo equal)", "8"}}, " "},
        {"device_silent_mid_transfer", Entry::product, true, {"--silent-from", "4"}, 10000,
         {{prompt, "y"}, {press_any_key, "\x03"}}, confirmed, failure_end, 0, Image::some_blocks,
         {{"blocks accepted", "3"}, {"block exchanges", "4"}}, "\x03", false, "", false, false,
         {ctrl_c_ends_wine_console}},
        // The same with the exit wait ended by a key that wine's console passes on.
        {"device_silent_after_the_first_block", Entry::product, true, {"--silent-from", "2"}, 10000,
         {{prompt, "y"}, {press_any_key, "q"}}, confirmed, failure_end, 0, Image::some_blocks,
         {{"blocks accepted", "1"}, {"block exchanges", "2"}}, "q"},
        {"no_device", Entry::product, false, {}, 5000, {{press_any_key, f5}}, not_found, "", 0, Image::none, {}, f5},
        {"no_device_demo", Entry::demo, false, {}, 5000, {{press_any_key, " "}}, not_found, "", 0, Image::none, {}, " ",
         false, "", false, false, {demo_is_for_linux}},
        // A line in use by another program is no device to this one; the device never hears
        // from the updater.
        {"line_in_use", Entry::product, true, {}, 5000, {{press_any_key, "q"}}, not_found, "", 0, Image::none,
         {{"wake frames", "0"}, {"bytes received", "0"}}, "q", false, "", false, true},
        // A terminal program's lock file keeps the line for it: the updater leaves the file as
        // it was and never opens the line.
        {.name = "lock_file_of_a_live_program_keeps_the_line",
         .entry = Entry::product,
         .device = true,
         .sim_options = {},
         .payload = 5000,
         .steps = {{press_any_key, "q"}},
         .screen_start = not_found,
         .screen_end = "",
         .exit_status = 0,
         .image = Image::none,
         .summary = {{"wake frames", "0"}, {"bytes received", "0"}},
         .unread = "q",
         .skips = {lock_files_are_linux},
         .lock_file = LockFile::live_holder},
        // A lock file whose process is gone is taken over.
        {.name = "stale_lock_file_is_taken_over",
         .entry = Entry::product,
         .device = true,
         .sim_options = {},
         .payload = 3000,
         .steps = update_and_leave,
         .screen_start = confirmed,
         .screen_end = success_end,
         .exit_status = 1,
         .image = Image::whole,
         .summary = {{"wake frames", "1"}, {"blocks refused", "0"}},
         .unread = " ",
         .skips = {lock_files_are_linux},
         .lock_file = LockFile::stale},
        // Ended from outside in the middle of the transfer: the terminal, the line and the
        // lock file given back, and the signal ends the process.
        {.name = "sigterm_mid_transfer",
         .entry = Entry::product,
         .device = true,
         .sim_options = {},
         .payload = 60000,
         .steps = {{prompt, "y"}, {.wait_for = "Load: 5 %", .keys = "", .signal = SIGTERM}},
         .screen_start = confirmed,
         .screen_end = "",
         .exit_status = 128 + SIGTERM,
         .image = Image::some_blocks,
         .summary = {{"blocks refused", "0"}},
         .unread = "",
         .skips = {no_signal_on_windows}},
        // Its screen text goes into a pipe that fails every write, the progress line's returns
        // to the line start too. The update goes through all the same.
        {"a_failed_console_write_does_not_stop_the_run_stdout_into_a_closed_pipe", Entry::product, true, {}, 2000,
         {{key_wait, "y"}, {key_wait, " "}}, "", "", 1, Image::whole, {{"blocks accepted", "4"}}, " ", false, "",
         true, false, {console_is_the_standard_io}},
        // Into a log: every rewrite of the progress line starts with a carriage return in the
        // stream itself, so that the log replays it in place.
        {.name = "progress_line_in_a_log_stdout_into_a_pipe",
         .entry = Entry::product,
         .device = true,
         .sim_options = {},
         .payload = 5000,
         .steps = update_and_leave,
         .screen_start = confirmed,
         .screen_end = success_end,
         .exit_status = 1,
         .image = Image::whole,
         .summary = {{"blocks accepted", "10"}},
         .unread = " ",
         .skips = {console_is_the_standard_io},
         .stdout_read_by_test = true},
        {"keys_come_from_the_terminal_even_when_stdin_is_a_file_holding_n", Entry::product, true, {}, 1024,
         update_and_leave, confirmed, success_end, 1, Image::whole, {{"blocks accepted", "2"}}, " ", false, "n", false,
         false, {console_is_the_standard_io}},
    };
    return cases;
}

const char* skip_reason(const E2eCase& c, Platform platform, Check check)
{
    for (const Skip& skip : c.skips) {
        if (skip.platform == platform && skip.check == check) {
            return skip.reason;
        }
    }
    return nullptr;
}

void PrintTo(const E2eCase& c, std::ostream* out)
{
    *out << c.name;
}
