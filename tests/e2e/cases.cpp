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
        {.name = "complete_update",
         .device = true,
         .payload = 20000,
         .steps = update_and_leave,
         .screen_start = confirmed,
         .screen_end = success_end,
         .exit_status = 1,
         .image = Image::whole,
         .summary = {{"wake frames", "1"},
                     {"blocks refused", "0"},
                     {"verdicts FF (echo differs)", "0"},
                     {"stray bytes", "0"},
                     {"line at wake", line_wake},
                     {"line at version query", line_bootloader},
                     {"line at erase", line_bootloader},
                     {"line at transfer", line_bootloader}},
         .unread = " ",
         .allocation_free = true,
         .skips = {{Platform::windows_under_wine, Check::allocations,
                    "allocations are counted by a library that the Linux loader preloads; wine loads no such "
                    "library"}}},
        {.name = "complete_update_demo",
         .entry = Entry::demo,
         .device = true,
         .payload = 5000,
         .steps = update_and_leave,
         .screen_start = confirmed,
         .screen_end = success_end,
         .exit_status = 1,
         .image = Image::whole,
         .summary = {{"blocks refused", "0"}, {"line at transfer", line_bootloader}},
         .unread = " ",
         .skips = {demo_is_for_linux}},
        // Enter: the terminal turns its CR into a line feed as it arrives, for the shell as well.
        {.name = "ignored_keys_and_the_answer_are_taken_enter_is_left",
         .device = true,
         .payload = 1024,
         .steps = {{prompt, "q" + up + "7y"}, {press_any_key, "\r"}},
         .screen_start = confirmed,
         .screen_end = success_end,
         .exit_status = 1,
         .image = Image::whole,
         .unread = "\n"},
        {.name = "payload_of_one_block_and_a_byte",
         .device = true,
         .payload = 513,
         .steps = {{prompt, "Y"}, {press_any_key, down}},
         .screen_start = confirmed,
         .screen_end = success_end,
         .exit_status = 1,
         .image = Image::whole,
         .summary = {{"block exchanges", "2"}},
         .unread = down},
        {.name = "device_never_answers_the_wake",
         .device = true,
         .sim_options = {"--wake-silent", "3"},
         .payload = 1000,
         .steps = update_and_leave,
         .screen_start = confirmed,
         .screen_end = success_end,
         .exit_status = 1,
         .image = Image::whole,
         .summary = {{"wake frames", "3"}, {"version queries", "1"}},
         .unread = " "},
        {.name = "declined_with_n",
         .device = true,
         .payload = 5000,
         .steps = {{prompt, "n"}},
         .screen_start = versions_and_prompt + "N \r\nExit.",
         .screen_end = "",
         .exit_status = 0,
         .image = Image::none,
         .summary = {{"version queries", "1"}, {"erase commands", "0"}, {"bytes received", "10"}},
         .unread = ""},
        {.name = "aborted_with_a_key",
         .device = true,
         .payload = 60000,
         .steps = {{prompt, "Y"}, {"Load: 5 %", "x"}},
         .screen_start = confirmed,
         .screen_end = aborted_end,
         .exit_status = 0,
         .image = Image::some_blocks,
         .summary = {{"blocks refused", "0"}},
         .unread = "x"},
        {.name = "aborted_with_f5",
         .device = true,
         .payload = 60000,
         .steps = {{prompt, "y"}, {"Load: 3 %", f5}},
         .screen_start = confirmed,
         .screen_end = aborted_end,
         .exit_status = 0,
         .image = Image::some_blocks,
         .summary = {{"blocks refused", "0"}},
         .unread = f5},
        {.name = "aborted_with_ctrl_c",
         .device = true,
         .payload = 60000,
         .steps = {{prompt, "y"}, {"Load: 5 %", "\x03"}},
         .screen_start = confirmed,
         .screen_end = aborted_end,
         .exit_status = 0,
         .image = Image::some_blocks,
         .summary = {{"blocks refused", "0"}},
         .unread = "\x03",
         .skips = {ctrl_c_ends_wine_console}},
        {.name = "aborted_with_ctrl_c_demo",
         .entry = Entry::demo,
         .device = true,
         .payload = 60000,
         .steps = {{prompt, "y"}, {"Load: 3 %", "\x03"}},
         .screen_start = confirmed,
         .screen_end = aborted_end,
         .exit_status = 0,
         .image = Image::some_blocks,
         .unread = "\x03",
         .skips = {demo_is_for_linux}},
        {.name = "second_y_at_the_prompt_aborts_after_the_first_block",
         .device = true,
         .payload = 60000,
         .steps = {{prompt, "yy"}},
         .screen_start = confirmed,
         .screen_end = aborted_end,
         .exit_status = 0,
         .image = Image::some_blocks,
         .summary = {{"block exchanges", "1"}, {"blocks accepted", "1"}},
         .unread = "y"},
        {.name = "refused_blocks_are_sent_again",
         .device = true,
         .sim_options = {"--refuse", "1,4-5,9"},
         .payload = 6000,
         .steps = update_and_leave,
         .screen_start = confirmed,
         .screen_end = success_end,
         .exit_status = 1,
         .image = Image::whole,
         .summary = {{"block exchanges", "16"}, {"blocks refused", "4"}},
         .unread = " "},
        {.name = "twentieth_refusal_ends_the_run",
         .device = true,
         .sim_options = {"--refuse", "2-21"},
         .payload = 20000,
         .steps = {{prompt, "y"}, {press_any_key, "q"}},
         .screen_start = confirmed,
         .screen_end = failure_end,
         .exit_status = 0,
         .image = Image::some_blocks,
         .summary = {{"block exchanges", "21"}, {"blocks accepted", "1"}, {"blocks refused", "20"}},
         .unread = "q"},
        {.name = "corrupted_echoes_still_accepted",
         .device = true,
         .sim_options = {"--bad-echo", "2,6", "--bad-echo-byte", "511"},
         .payload = 5000,
         .steps = update_and_leave,
         .screen_start = confirmed,
         .screen_end = success_end,
         .exit_status = 1,
         .image = Image::whole,
         .summary = {{"verdicts FF (echo differs)", "2"}, {"verdicts 01 (echo equal)", "8"}},
         .unread = " "},
        {.name = "device_silent_mid_transfer",
         .device = true,
         .sim_options = {"--silent-from", "4"},
         .payload = 10000,
         .steps = {{prompt, "y"}, {press_any_key, "\x03"}},
         .screen_start = confirmed,
         .screen_end = failure_end,
         .exit_status = 0,
         .image = Image::some_blocks,
         .summary = {{"blocks accepted", "3"}, {"block exchanges", "4"}},
         .unread = "\x03",
         .skips = {ctrl_c_ends_wine_console}},
        // The same with the exit wait ended by a key that wine's console passes on.
        {.name = "device_silent_after_the_first_block",
         .device = true,
         .sim_options = {"--silent-from", "2"},
         .payload = 10000,
         .steps = {{prompt, "y"}, {press_any_key, "q"}},
         .screen_start = confirmed,
         .screen_end = failure_end,
         .exit_status = 0,
         .image = Image::some_blocks,
         .summary = {{"blocks accepted", "1"}, {"block exchanges", "2"}},
         .unread = "q"},
        {.name = "no_device",
         .device = false,
         .payload = 5000,
         .steps = {{press_any_key, f5}},
         .screen_start = not_found,
         .screen_end = "",
         .exit_status = 0,
         .image = Image::none,
         .unread = f5},
        // A FIFO named as the update file is no update file: the run neither waits for a
        // writer nor keeps the FIFO open through the second that its ending stands.
        {.name = "update_file_is_a_fifo",
         .device = false,
         .payload = 5000,
         .steps = {{"Update-file not found.", ""}},
         .screen_start = "Update program start. \r\nUpdate-file not found.",
         .screen_end = "",
         .exit_status = 0,
         .image = Image::none,
         .unread = "",
         .update_file_fifo = true},
        {.name = "no_device_demo",
         .entry = Entry::demo,
         .device = false,
         .payload = 5000,
         .steps = {{press_any_key, " "}},
         .screen_start = not_found,
         .screen_end = "",
         .exit_status = 0,
         .image = Image::none,
         .unread = " ",
         .skips = {demo_is_for_linux}},
        // A line in use by another program is no device to this one; the device never hears
        // from the updater.
        {.name = "line_in_use",
         .device = true,
         .payload = 5000,
         .steps = {{press_any_key, "q"}},
         .screen_start = not_found,
         .screen_end = "",
         .exit_status = 0,
         .image = Image::none,
         .summary = {{"wake frames", "0"}, {"bytes received", "0"}},
         .unread = "q",
         .line_held = true},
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
        // The same with standard input closed, so that the terminal the keys come from takes
        // descriptor 0: it is given back all the same.
        {.name = "sigterm_mid_transfer_with_stdin_closed",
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
         .skips = {no_signal_on_windows},
         .stdin_closed = true},
        // Its screen text goes into a pipe that fails every write, the progress line's returns
        // to the line start too. The update goes through all the same.
        {.name = "a_failed_console_write_does_not_stop_the_run_stdout_into_a_closed_pipe",
         .device = true,
         .payload = 2000,
         .steps = {{key_wait, "y"}, {key_wait, " "}},
         .screen_start = "",
         .screen_end = "",
         .exit_status = 1,
         .image = Image::whole,
         .summary = {{"blocks accepted", "4"}},
         .unread = " ",
         .stdout_closed_pipe = true,
         .skips = {console_is_the_standard_io}},
        // Into a log: every rewrite of the progress line starts with a carriage return in the
        // stream itself, so that the log replays it in place.
        {.name = "progress_line_in_a_log_stdout_into_a_pipe",
         .device = true,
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
        {.name = "keys_come_from_the_terminal_even_when_stdin_is_a_file_holding_n",
         .device = true,
         .payload = 1024,
         .steps = update_and_leave,
         .screen_start = confirmed,
         .screen_end = success_end,
         .exit_status = 1,
         .image = Image::whole,
         .summary = {{"blocks accepted", "2"}},
         .unread = " ",
         .stdin_holds = "n",
         .skips = {console_is_the_standard_io}},
        {.name = "keys_come_from_the_terminal_when_stdin_is_closed",
         .device = true,
         .payload = 1024,
         .steps = update_and_leave,
         .screen_start = confirmed,
         .screen_end = success_end,
         .exit_status = 1,
         .image = Image::whole,
         .summary = {{"blocks accepted", "2"}},
         .unread = " ",
         .skips = {console_is_the_standard_io},
         .stdin_closed = true},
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
