// SPDX-License-Identifier: MIT
// The Windows program as an operator runs it: the real veltrik-update.exe in a console of its
// own, with the update file in its working directory, reaching the device through a bridge
// driver library that it loads by ordinal (the stand-in FTD2XX.DLL, a bootloader behind it).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/update_files.h"
#include "tests/windows/console_run.h"

// After windows.h, which console_run.h brings in.
#include <tlhelp32.h>

namespace fs = std::filesystem;

namespace {

const std::string update_program = windows_path(VELTRIK_UPDATE_PATH);
const std::string stand_in_library = windows_path(STAND_IN_LIBRARY_PATH);
const std::string stand_in_library_without_latency_timer = windows_path(STAND_IN_LIBRARY_WITHOUT_LATENCY_TIMER_PATH);
const std::string stand_in_library_incomplete = windows_path(STAND_IN_LIBRARY_INCOMPLETE_PATH);
const std::string console_holder = windows_path(CONSOLE_HOLDER_PATH);

const std::string prompt = "Do you want to continue (Y or N)? ";
const std::string press_any_key = "Press any key to exit.";
const std::string versions =
    "Update program start. \nConnection OK. \n"
    "Bootloader firmware version: 1.4\nNew main firmware version: 2.1\n"
    "Old main firmware version: 2.0\n" +
    prompt;
const std::string device_not_found =
    "Update program start. \nDevice not found! \n\nData exchange error.\nPress any key to exit.";
// The name of the updaters' claim on the bridge, shared by every updater on the machine.
constexpr const char* claim_name = "Global\\veltrik-update bridge claim";

enum class Library {
    beside_program,
    without_latency_timer_beside_program,
    incomplete_beside_program,  // lacks an operation the updater needs (setting timeouts)
    in_working_directory,
    none
};

// A program directory and a working directory of their own for each run.
struct RunPlace {
    fs::path program_directory;
    fs::path working_directory;

    explicit RunPlace(Library library)
    {
        static int runs = 0;
        const fs::path base = fs::path(scratch_directory()) / ("run-" + std::to_string(++runs));
        program_directory = base / "program";
        working_directory = base / "work";
        fs::create_directories(program_directory);
        fs::create_directories(working_directory);
        fs::copy_file(update_program, program_directory / "veltrik-update.exe");
        if (library == Library::beside_program) {
            fs::copy_file(stand_in_library, program_directory / "FTD2XX.DLL");
        } else if (library == Library::without_latency_timer_beside_program) {
            fs::copy_file(stand_in_library_without_latency_timer, program_directory / "FTD2XX.DLL");
        } else if (library == Library::incomplete_beside_program) {
            fs::copy_file(stand_in_library_incomplete, program_directory / "FTD2XX.DLL");
        } else if (library == Library::in_working_directory) {
            fs::copy_file(stand_in_library, working_directory / "FTD2XX.DLL");
        }
    }

    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const
    {
        std::ofstream(working_directory / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::string read(const std::string& name) const
    {
        std::string bytes;
        if (std::FILE* file = std::fopen((working_directory / name).string().c_str(), "rb")) {
            char chunk[4096];
            for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
                bytes.append(chunk, got);
            }
            std::fclose(file);
        }
        return bytes;
    }

    // input_mode_added: bits set in the console's input mode before the program starts;
    // output_to_console: the program writes to the console itself rather than into a pipe.
    ConsoleRun run(const std::vector<KeyStep>& steps, bool with_console = true, DWORD input_mode_added = 0,
                   bool output_to_console = false) const
    {
        ConsoleRunSetup setup;
        setup.program = (program_directory / "veltrik-update.exe").string();
        setup.working_directory = working_directory.string();
        setup.with_console = with_console;
        // The console is made before the program starts, and checked: see start_holder.
        setup.console_holder = console_holder;
        setup.input_mode_added = input_mode_added;
        setup.output_to_console = output_to_console;
        setup.standard_input = "n\r\nn\r\n";  // never read: the answer comes from the keyboard
        return run_in_console(setup, steps);
    }
};

bool holds_press(const std::vector<INPUT_RECORD>& records, WORD virtual_key)
{
    for (const INPUT_RECORD& r : records) {
        if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown && r.Event.KeyEvent.wVirtualKeyCode == virtual_key) {
            return true;
        }
    }
    return false;
}

// What the library is asked while the link is open, besides the configuration.
struct LatencyCalls {
    std::string after_open;
    std::string after_reset;
    std::string before_close;
};

// The latency timer lowered to 2 ms while the link is open and put back to the 7 ms that the
// stand-in's chip had before each close.
const LatencyCalls latency_lowered{
    .after_open = "get latency\nlatency 2\n", .after_reset = "latency 2\n", .before_close = "latency 7\n"};

// The calls of a whole run: the link at the wake's rate, then at the bootloader's.
std::string library_calls(const LatencyCalls& latency)
{
    std::string calls;
    for (const unsigned baud : {1500000u, 115200u}) {
        calls += "open 0\n" + latency.after_open + "reset\n" + latency.after_reset + "baud " + std::to_string(baud) +
                 "\ndata 8 0 0\nflow 0 0 0\nchars 0 0 0 0\ntimeouts 300 300\npurge 3\n" + latency.before_close +
                 "close\n";
    }
    return calls;
}

// What the bootloader holds after a complete update: whole blocks, the last one carrying the
// file's tail and then zero fill.
std::string blocks_of(const std::vector<std::uint8_t>& file)
{
    std::string image(file.begin(), file.end());
    image.resize((file.size() + 511) / 512 * 512, '\0');
    return image;
}

}  // namespace

TEST(WindowsProgram, CompleteUpdateThroughTheDriverLibrary)
{
    const RunPlace setup(Library::beside_program);
    const std::vector<std::uint8_t> file = make_update_file(sample_payload(1300), 2, 1);
    setup.write("Veltrik.fwu", file);

    const ConsoleRun run = setup.run({
        {prompt,
         0,
         {key_without_character(VK_SHIFT), key_down('y'), key_up('y'), key_without_character(VK_SHIFT, false)}},
        // Shift alone does not end the wait of the ending; a function key does.
        {press_any_key, 0, {key_without_character(VK_SHIFT), key_without_character(VK_SHIFT, false)}},
        {"", 700, {key_without_character(VK_F5)}},
    });

    ASSERT_FALSE(run.timed_out) << run.output;
    // Through a pipe, as into a log, every rewrite of the progress line starts with a carriage
    // return in the stream itself.
    EXPECT_EQ(run.output,
              versions + "Y \nErase OK.\n\rLoad: 0 %\rLoad: 39 %\rLoad: 78 %\nFirmWare update OK.\n" + press_any_key);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.steps_typed, 3u) << "the run ended before the function key was pressed";
    // A write of no bytes would reach a reader of a Windows pipe as a read of none: the end.
    EXPECT_EQ(run.empty_writes, 0u);

    // Every setting reached the library with its value, in order, through the ordinals; the
    // latency timer is low from the open (and again after the reset) until just before the close.
    EXPECT_EQ(setup.read("stand-in-calls.txt"), library_calls(latency_lowered));
    EXPECT_EQ(setup.read("stand-in-image.bin"), blocks_of(file));

    // Ctrl+C is a key while the run lasts; the console's mode is given back exactly.
    EXPECT_EQ(run.input_mode_while_running & ENABLE_PROCESSED_INPUT, 0u);
    EXPECT_EQ(run.input_mode_after, run.input_mode_while_running | ENABLE_PROCESSED_INPUT);
    // The press that ended the wait is left for whatever reads the console next.
    EXPECT_TRUE(holds_press(run.left_in_input, VK_F5));
}

// Run from a command prompt, the program writes to the console itself: the progress line is
// rewritten in place, so its row holds the last figure alone.
TEST(WindowsProgram, ProgressLineIsRewrittenInPlaceOnTheConsole)
{
    const RunPlace setup(Library::beside_program);
    setup.write("Veltrik.fwu", make_update_file(sample_payload(1300), 2, 1));

    const ConsoleRun run =
        setup.run({{"(Y or N)?", 0, {key_down('y')}}, {press_any_key, 0, {key_down('x')}}}, true, 0, true);

    ASSERT_FALSE(run.timed_out) << run.screen;
    EXPECT_EQ(run.output, "") << "nothing through the pipe";
    EXPECT_EQ(run.screen,
              "Update program start.\nConnection OK.\nBootloader firmware version: 1.4\n"
              "New main firmware version: 2.1\nOld main firmware version: 2.0\n"
              "Do you want to continue (Y or N)? Y\nErase OK.\nLoad: 78 %\nFirmWare update OK.\n" +
                  press_any_key);
    EXPECT_EQ(run.exit_code, 1u);
}

TEST(WindowsProgram, KeysWithoutCharacterAndCtrlCArePassedOverAtThePrompt)
{
    const RunPlace setup(Library::beside_program);
    setup.write("Veltrik.fwu", make_update_file(sample_payload(600), 2, 1));

    // A console that would hand cursor and function keys over as escape sequences.
    const ConsoleRun run = setup.run({{prompt,
                                       0,
                                       {key_without_character(VK_UP), key_without_character(VK_F1),
                                        key_down('\x03', 'C', LEFT_CTRL_PRESSED), key_down('n')}}},
                                     true, virtual_terminal_input);

    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_EQ(run.output, versions + "N \nExit.");
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(setup.read("stand-in-image.bin"), "");

    // While the run lasts, keys come as key records and Ctrl+C as a key; afterwards the
    // console has its mode back exactly.
    ASSERT_NE(run.input_mode_at_start & virtual_terminal_input, 0u);
    EXPECT_EQ(run.input_mode_while_running,
              run.input_mode_at_start & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | virtual_terminal_input));
    EXPECT_EQ(run.input_mode_after, run.input_mode_at_start);
}

struct LatencyTimerCase {
    const char* name;
    Library library;
    const char* switch_file;  // a failure of the stand-in switched on, or none
    LatencyCalls calls;
};

class WindowsProgramLatencyTimer : public testing::TestWithParam<LatencyTimerCase> {};

// Lowering the latency timer is best effort: without it the update runs as well. (Where it
// works, the complete update above shows it.)
TEST_P(WindowsProgramLatencyTimer, UpdateCompletesWhateverTheLibraryDoesWithIt)
{
    const RunPlace setup(GetParam().library);
    const std::vector<std::uint8_t> file = make_update_file(sample_payload(1300), 2, 1);
    setup.write("Veltrik.fwu", file);
    if (GetParam().switch_file != nullptr) {
        setup.write(GetParam().switch_file, {});
    }

    const ConsoleRun run = setup.run({{prompt, 0, {key_down('y')}}, {press_any_key, 0, {key_down('x')}}});

    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_EQ(run.output,
              versions + "Y \nErase OK.\n\rLoad: 0 %\rLoad: 39 %\rLoad: 78 %\nFirmWare update OK.\n" + press_any_key);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(setup.read("stand-in-calls.txt"), library_calls(GetParam().calls));
    EXPECT_EQ(setup.read("stand-in-image.bin"), blocks_of(file));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsProgramLatencyTimer,
    testing::Values(
        // Nothing to put back: the timer is not touched.
        LatencyTimerCase{.name = "ReadingItFails",
                         .library = Library::beside_program,
                         .switch_file = "stand-in-latency-get-fails",
                         .calls = {.after_open = "get latency\n", .after_reset = "", .before_close = ""}},
        // Never changed: nothing is put back.
        LatencyTimerCase{
            .name = "SettingItFails",
            .library = Library::beside_program,
            .switch_file = "stand-in-latency-set-fails",
            .calls = {.after_open = "get latency\nlatency 2\n", .after_reset = "latency 2\n", .before_close = ""}},
        // A library that can read the timer but not set it: it is not touched.
        LatencyTimerCase{.name = "LibraryThatCannotSetIt",
                         .library = Library::without_latency_timer_beside_program,
                         .switch_file = nullptr,
                         .calls = {.after_open = "", .after_reset = "", .before_close = ""}}),
    [](const testing::TestParamInfo<LatencyTimerCase>& param_info) { return std::string(param_info.param.name); });

struct UnplugCase {
    const char* name;
    const char* switch_file;
    bool slow = false;  // each failing call takes 250 ms of its 300 before it fails
    // A failing call leaves its count of bytes as it was: a wait for one byte must not take
    // a failed call for one that moved it.
    bool counts_left = false;
};

class WindowsProgramUnplugged : public testing::TestWithParam<UnplugCase> {};

// A bridge pulled out during the transfer fails every read and write, at once or after a
// while. Each failing call takes its 300 ms in all, never more, so the wait for the block
// makes a handful of calls, ends by its 1000 ms deadline and leaves the processor idle
// meanwhile. A stand-still of the machine can only lengthen calls: it may make fewer and later
// ones, never more or earlier ones, so every bound here holds through one, but the longest
// pause between calls, which allows 150 ms for it.
TEST_P(WindowsProgramUnplugged, FailingCallsTakeTheirTimeoutAndTheWaitEndsAtItsDeadline)
{
    const RunPlace setup(Library::beside_program);
    setup.write("Veltrik.fwu", make_update_file(sample_payload(1300), 2, 1));
    setup.write(GetParam().switch_file, {});
    if (GetParam().slow) {
        setup.write("stand-in-unplugged-slow", {});
    }
    if (GetParam().counts_left) {
        setup.write("stand-in-failures-leave-counts", {});
    }

    const ConsoleRun run = setup.run({{prompt, 0, {key_down('y')}}, {press_any_key, 0, {key_down('x')}}});

    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_EQ(run.output, versions + "Y \nErase OK.\n\nData exchange error.\n" + press_any_key);
    EXPECT_EQ(run.exit_code, 0u);

    const std::string calls = setup.read("stand-in-calls.txt");
    unsigned failed_calls = 0;
    unsigned span_ms = 0;
    unsigned cpu_ms = 0;
    unsigned last_call_ms = 0;
    unsigned longest_pause_ms = 0;
    const std::size_t at = calls.find("unplugged: ");
    ASSERT_NE(at, std::string::npos) << calls;
    ASSERT_EQ(std::sscanf(calls.c_str() + at,
                          "unplugged: %u failed calls in %u ms, cpu %u ms, the last at %u ms, the longest pause "
                          "between them %u ms",
                          &failed_calls, &span_ms, &cpu_ms, &last_call_ms, &longest_pause_ms),
              5)
        << calls;
    // Each call takes its 300 ms: at most five fit, none spins.
    EXPECT_GE(failed_calls, 1u);
    EXPECT_LE(failed_calls, 5u);
    EXPECT_GE(span_ms, 290u * failed_calls);
    // The calls go on until the deadline, and none starts after it.
    EXPECT_GE(span_ms, 900u);
    EXPECT_LT(last_call_ms, 1100u);
    EXPECT_LT(cpu_ms, 250u);
    // The pause after a failing call is what is left of its timeout.
    EXPECT_LE(longest_pause_ms, (GetParam().slow ? 50u : 300u) + 150u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsProgramUnplugged,
                         testing::Values(UnplugCase{"WritingTheBlock", "stand-in-unplug-at-block"},
                                         UnplugCase{"ReadingTheEcho", "stand-in-unplug-after-block"},
                                         UnplugCase{"FailingSlowly", "stand-in-unplug-at-block", true},
                                         UnplugCase{"WritingTheVerdict", "stand-in-unplug-at-verdict", false, true},
                                         UnplugCase{"ReadingTheStatus", "stand-in-unplug-after-verdict", false, true}),
                         [](const testing::TestParamInfo<UnplugCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

struct TransferKeyCase {
    const char* name;
    std::vector<INPUT_RECORD> records;  // typed right after the answer, so that they wait for the transfer
    bool stops;
    WORD answer_presses = 1;  // the answer Y, held down: one record of this many presses
};

// Releases, more than one look at the input buffer takes in, and then a press.
std::vector<INPUT_RECORD> press_behind_releases()
{
    std::vector<INPUT_RECORD> records(100, key_up('y'));
    records.push_back(key_down('y'));
    return records;
}

class WindowsProgramKeyDuringTransfer : public testing::TestWithParam<TransferKeyCase> {};

// A press of a character, cursor, editing or function key stops the transfer, also behind
// many records that do not count, and so does a press that the answer's own record stands
// for; a modifier key alone or a release does not.
TEST_P(WindowsProgramKeyDuringTransfer, StopsItOnlyWhenAPressThatCounts)
{
    const RunPlace setup(Library::beside_program);
    setup.write("Veltrik.fwu", make_update_file(sample_payload(1300), 2, 1));

    std::vector<INPUT_RECORD> typed{key_held('y', GetParam().answer_presses)};
    typed.insert(typed.end(), GetParam().records.begin(), GetParam().records.end());
    const ConsoleRun run = setup.run({{prompt, 0, typed}, {press_any_key, 0, {key_down('x')}}});

    ASSERT_FALSE(run.timed_out) << run.output;
    if (GetParam().stops) {
        EXPECT_EQ(run.output, versions + "Y \nErase OK.\n\rLoad: 0 %\nFirmware update terminated by user.");
        EXPECT_EQ(run.exit_code, 0u);
        EXPECT_EQ(setup.read("stand-in-image.bin").size(), 512u);
    } else {
        EXPECT_NE(run.output.find("FirmWare update OK.\n" + press_any_key), std::string::npos) << run.output;
        EXPECT_EQ(run.exit_code, 1u);
        EXPECT_EQ(setup.read("stand-in-image.bin").size(), 1536u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsProgramKeyDuringTransfer,
                         testing::Values(TransferKeyCase{"Character", {key_down('y')}, true},
                                         TransferKeyCase{"PageUp", {key_without_character(VK_PRIOR)}, true},
                                         TransferKeyCase{"Down", {key_without_character(VK_DOWN)}, true},
                                         TransferKeyCase{"Insert", {key_without_character(VK_INSERT)}, true},
                                         TransferKeyCase{"Delete", {key_without_character(VK_DELETE)}, true},
                                         TransferKeyCase{"F1", {key_without_character(VK_F1)}, true},
                                         TransferKeyCase{"F12", {key_without_character(VK_F12)}, true},
                                         TransferKeyCase{"ShiftAlone", {key_without_character(VK_SHIFT)}, false},
                                         TransferKeyCase{"F13", {key_without_character(VK_F13)}, false},
                                         TransferKeyCase{"Release", {key_up('y')}, false},
                                         TransferKeyCase{"PressBehindReleases", press_behind_releases(), true},
                                         // The second press stops it, as a second Y typed does.
                                         TransferKeyCase{"AnswerHeldDown", {}, true, 2},
                                         // The most presses one record can stand for: the
                                         // count of those left must not wrap to none.
                                         TransferKeyCase{"AnswerHeldDownForTheLargestCount", {}, true, 65535}),
                         [](const testing::TestParamInfo<TransferKeyCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

struct NoDeviceCase {
    const char* name;
    Library library;
    bool device_absent;
    // The name of the updaters' claim on the bridge is taken by an object of another kind, as
    // when another user's updater holds a claim this one may not open: no claim can be made.
    bool claim_name_taken = false;
};

class WindowsProgramWithoutDevice : public testing::TestWithParam<NoDeviceCase> {};

TEST_P(WindowsProgramWithoutDevice, EndsWithDeviceNotFound)
{
    const RunPlace setup(GetParam().library);
    setup.write("Veltrik.fwu", make_update_file(sample_payload(600), 2, 1));
    if (GetParam().device_absent) {
        setup.write("stand-in-device-absent", {});
    }
    const HANDLE not_a_claim = GetParam().claim_name_taken ? CreateEventA(nullptr, TRUE, FALSE, claim_name) : nullptr;
    ASSERT_EQ(not_a_claim == nullptr, !GetParam().claim_name_taken);

    const ConsoleRun run = setup.run({{press_any_key, 300, {key_down('x')}}});
    if (not_a_claim != nullptr) {
        CloseHandle(not_a_claim);
        EXPECT_EQ(setup.read("stand-in-calls.txt"), "") << "the library was asked for something without a claim";
    }

    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_EQ(run.output, device_not_found);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.steps_typed, 1u) << "the ending did not wait for the key";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsProgramWithoutDevice,
    testing::Values(NoDeviceCase{"NoLibrary", Library::none, false},
                    // The working directory is not searched for the library.
                    NoDeviceCase{"LibraryOnlyInWorkingDirectory", Library::in_working_directory, false},
                    NoDeviceCase{"LibraryReportsNoDevice", Library::beside_program, true},
                    // A library that lacks an operation is not used at all.
                    NoDeviceCase{"LibraryWithoutAnOperationItNeeds", Library::incomplete_beside_program, false},
                    NoDeviceCase{"NoClaimCanBeMade", Library::beside_program, false, true}),
    [](const testing::TestParamInfo<NoDeviceCase>& param_info) { return std::string(param_info.param.name); });

// Whether a running veltrik-update.exe has a module of this name loaded, as another program
// lists a process's modules.
bool updater_has_module_loaded(const char* module_name)
{
    bool loaded = false;
    const HANDLE processes = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 process{};
    process.dwSize = sizeof process;
    for (BOOL more = Process32First(processes, &process); more && !loaded; more = Process32Next(processes, &process)) {
        if (lstrcmpiA(process.szExeFile, "veltrik-update.exe") != 0) {
            continue;
        }
        const HANDLE modules = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, process.th32ProcessID);
        MODULEENTRY32 module{};
        module.dwSize = sizeof module;
        for (BOOL next = Module32First(modules, &module); next && !loaded; next = Module32Next(modules, &module)) {
            loaded = lstrcmpiA(module.szModule, module_name) == 0;
        }
        CloseHandle(modules);
    }
    CloseHandle(processes);
    return loaded;
}

// A library that lacks an operation the updater needs is not kept loaded: while the updater
// waits for its last key, it is not among the updater's modules, where a library in use is.
TEST(WindowsProgram, ALibraryItCannotUseIsNotKeptLoaded)
{
    for (const Library library : {Library::incomplete_beside_program, Library::beside_program}) {
        const bool usable = library == Library::beside_program;
        SCOPED_TRACE(usable ? "a library with every operation" : "a library without one");
        const RunPlace setup(library);
        setup.write("Veltrik.fwu", make_update_file(sample_payload(600), 2, 1));
        if (usable) {
            setup.write("stand-in-device-absent", {});
        }
        bool loaded = !usable;
        const ConsoleRun run = setup.run({{press_any_key, 0, {key_down('x')}, [&] {
                                               loaded = updater_has_module_loaded("FTD2XX.DLL");
                                               return true;
                                           }}});

        ASSERT_FALSE(run.timed_out) << run.output;
        EXPECT_EQ(run.output, device_not_found);
        EXPECT_EQ(loaded, usable);
    }
}

// Another program has the bridge open (here this test, through the same library): the
// updater's open is refused, and it ends as with no device, having asked the library for
// nothing else. Once that handle is closed, the bridge is the updater's again.
TEST(WindowsProgram, BridgeOpenElsewhereIsDeviceNotFound)
{
    const RunPlace setup(Library::beside_program);
    setup.write("Veltrik.fwu", make_update_file(sample_payload(600), 2, 1));
    const HMODULE library = LoadLibraryA(stand_in_library.c_str());
    ASSERT_NE(library, nullptr);
    using Open = std::uint32_t(WINAPI*)(std::uint32_t, void**);
    using Close = std::uint32_t(WINAPI*)(void*);
    const auto open = reinterpret_cast<Open>(reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(1))));
    const auto close = reinterpret_cast<Close>(reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(2))));
    ASSERT_NE(open, nullptr);
    ASSERT_NE(close, nullptr);
    void* held = nullptr;
    ASSERT_EQ(open(0, &held), 0u);

    const ConsoleRun refused = setup.run({{press_any_key, 300, {key_down('x')}}});
    ASSERT_FALSE(refused.timed_out) << refused.output;
    EXPECT_EQ(refused.output, device_not_found);
    EXPECT_EQ(refused.exit_code, 0u);
    EXPECT_EQ(setup.read("stand-in-calls.txt"), "open 0\n");

    EXPECT_EQ(close(held), 0u);
    FreeLibrary(library);
    const ConsoleRun after = setup.run({{prompt, 0, {key_down('n')}}});
    ASSERT_FALSE(after.timed_out) << after.output;
    EXPECT_EQ(after.output, versions + "N \nExit.");
}

// How often a line stands in a record of library calls.
std::size_t lines_of(const std::string& calls, const std::string& line)
{
    std::size_t count = 0;
    for (std::size_t at = calls.find(line + "\n"); at != std::string::npos; at = calls.find(line + "\n", at + 1)) {
        count += at == 0 || calls[at - 1] == '\n';
    }
    return count;
}

// Second updaters started again and again, four at a time, from the first updater's open until
// its reopen: the wake's close, 100 ms pause and reopen included. Each of them, without a
// console so that its key waits end at once, is refused before it asks the library for
// anything, and the first completes as if alone; it waits at its prompt, the bridge still its
// own, until they have all ended. The bootloader leaves the wake frames unanswered, so that the
// wake lasts its three waits, about 3.6 s, and the library's reopen takes 1.5 s: for that long
// after the close, only the updater's own claim keeps the bridge from the others.
TEST(WindowsProgram, SecondUpdatersAreRefusedThroughoutTheWakeItsReopenIncluded)
{
    const RunPlace first(Library::beside_program);
    const std::vector<std::uint8_t> file = make_update_file(sample_payload(1300), 2, 1);
    first.write("Veltrik.fwu", file);
    first.write("stand-in-wake-silent", {});
    first.write("stand-in-slow-reopen", {});
    constexpr int lane_count = 4;
    const RunPlace lanes[lane_count] = {RunPlace(Library::beside_program), RunPlace(Library::beside_program),
                                        RunPlace(Library::beside_program), RunPlace(Library::beside_program)};
    for (const RunPlace& lane : lanes) {
        lane.write("Veltrik.fwu", file);
    }

    struct SecondRun {
        ConsoleRun run;
        ULONGLONG started_ms;
        ULONGLONG ended_ms;
    };
    std::vector<SecondRun> seconds;
    // When the first's open, its close before the reopen, and its reopen were seen.
    std::atomic<ULONGLONG> opened_ms{0};
    std::atomic<ULONGLONG> closed_ms{0};
    std::atomic<ULONGLONG> reopened_ms{0};
    std::atomic<bool> first_ended{false};
    std::atomic<bool> seconds_ended{false};
    std::thread watching([&] {
        while (!first_ended && reopened_ms == 0) {
            const std::string calls = first.read("stand-in-calls.txt");
            const ULONGLONG now = GetTickCount64();
            opened_ms = opened_ms == 0 && lines_of(calls, "open 0") > 0 ? now : opened_ms.load();
            closed_ms = closed_ms == 0 && lines_of(calls, "close") > 0 ? now : closed_ms.load();
            // The reopen is done when the updater asks the reopened device for its latency timer.
            reopened_ms = lines_of(calls, "get latency") > 1 ? now : 0;
            Sleep(2);
        }
    });
    std::thread starting([&] {
        const ULONGLONG give_up = GetTickCount64() + 30000;
        while (opened_ms == 0 && !first_ended && GetTickCount64() < give_up) {
            Sleep(2);
        }
        while (reopened_ms == 0 && !first_ended && GetTickCount64() < give_up) {
            SecondRun round[lane_count];
            std::thread lane_runs[lane_count];
            for (int i = 0; i < lane_count; ++i) {
                lane_runs[i] = std::thread([&round, &lanes, i] {
                    round[i].started_ms = GetTickCount64();
                    round[i].run = lanes[i].run({}, false);
                    round[i].ended_ms = GetTickCount64();
                });
            }
            for (std::thread& lane_run : lane_runs) {
                lane_run.join();
            }
            seconds.insert(seconds.end(), round, round + lane_count);
        }
        seconds_ended = true;
    });
    const ConsoleRun run = first.run(
        {{prompt, 0, {key_down('y')}, [&] { return seconds_ended.load(); }}, {press_any_key, 0, {key_down(' ')}}});
    const ULONGLONG first_ended_ms = GetTickCount64();
    first_ended = true;
    starting.join();
    watching.join();

    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_EQ(run.output,
              versions + "Y \nErase OK.\n\rLoad: 0 %\rLoad: 39 %\rLoad: 78 %\nFirmWare update OK.\n" + press_any_key);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(first.read("stand-in-calls.txt"), library_calls(latency_lowered)) << "the first's library calls";
    EXPECT_EQ(first.read("stand-in-image.bin"), blocks_of(file));

    ASSERT_FALSE(seconds.empty()) << "no second updater ran while the first woke the device";
    std::size_t over_the_gap = 0;
    for (const SecondRun& second : seconds) {
        EXPECT_FALSE(second.run.timed_out);
        EXPECT_EQ(second.run.output, device_not_found)
            << "started " << second.started_ms << ", ended " << second.ended_ms << "; the first opened " << opened_ms
            << ", closed " << closed_ms << ", reopened " << reopened_ms << ", ended " << first_ended_ms;
        EXPECT_EQ(second.run.exit_code, 0u);
        over_the_gap += closed_ms != 0 && second.started_ms <= reopened_ms && second.ended_ms >= closed_ms;
    }
    for (const RunPlace& lane : lanes) {
        EXPECT_EQ(lane.read("stand-in-calls.txt"), "") << "a second updater asked the library for something";
    }
    std::printf("second updaters: %zu, %zu of them running while the first closed and reopened\n", seconds.size(),
                over_the_gap);
    EXPECT_GE(over_the_gap, 1u) << "none ran while the first closed and reopened";
}

// An updater that waits for its last key holds no claim on the bridge, so that another may
// use it meanwhile: one that found no device (its failed open gave the claim up at once) and
// one that completed (its ending gave it up). The other, without a console, shows the versions
// and declines. This test holds the claim's name open all along, as other updaters may at any
// time (one between its look at the claim and its leaving), so that the claim is one object
// throughout: given up means released, not only closed.
TEST(WindowsProgram, AnUpdaterWaitingForItsLastKeyLeavesTheBridgeToAnother)
{
    const std::vector<std::uint8_t> file = make_update_file(sample_payload(600), 2, 1);
    for (const bool completed : {false, true}) {
        SCOPED_TRACE(completed ? "the first completed" : "the first found no device");
        const RunPlace first(Library::beside_program);
        first.write("Veltrik.fwu", file);
        if (!completed) {
            first.write("stand-in-device-absent", {});
        }
        const RunPlace second(Library::beside_program);
        second.write("Veltrik.fwu", file);
        ConsoleRun second_run;
        std::atomic<bool> second_ended{false};
        std::thread second_thread;
        std::vector<KeyStep> steps;
        if (completed) {
            steps.push_back({prompt, 0, {key_down('y')}});
        }
        // The first's last key is typed only once the second has ended.
        steps.push_back({press_any_key, 0, {key_down(' ')}, [&] {
                             if (!second_thread.joinable()) {
                                 second_thread = std::thread([&] {
                                     second_run = second.run({}, false);
                                     second_ended = true;
                                 });
                             }
                             return second_ended.load();
                         }});
        const HANDLE claim_name_held = CreateMutexA(nullptr, FALSE, claim_name);
        ASSERT_NE(claim_name_held, nullptr);
        const ConsoleRun first_run = first.run(steps);
        if (second_thread.joinable()) {
            second_thread.join();
        }
        CloseHandle(claim_name_held);

        ASSERT_FALSE(first_run.timed_out) << first_run.output;
        EXPECT_EQ(first_run.steps_typed, steps.size());
        EXPECT_EQ(second_run.output, versions + "N \nExit.");
    }
}

// Nor does it keep a handle to the claim: once the others that had one let theirs go, the
// claim's name is gone, as it would be with no updater left. Whether its run completed, found
// no device, or was refused because this test owned the claim (let go once the updater waits).
TEST(WindowsProgram, AnUpdaterWaitingForItsLastKeyHoldsNoHandleToTheClaim)
{
    const std::vector<std::uint8_t> file = make_update_file(sample_payload(600), 2, 1);
    enum class Way { completed, no_device, refused };
    for (const Way way : {Way::completed, Way::no_device, Way::refused}) {
        SCOPED_TRACE(way == Way::completed ? "completed" : way == Way::no_device ? "no device" : "refused");
        const RunPlace setup(Library::beside_program);
        setup.write("Veltrik.fwu", file);
        if (way == Way::no_device) {
            setup.write("stand-in-device-absent", {});
        }
        HANDLE owned_by_this_test = way == Way::refused ? CreateMutexA(nullptr, TRUE, claim_name) : nullptr;
        ASSERT_EQ(owned_by_this_test == nullptr, way != Way::refused);
        bool name_left = true;
        std::vector<KeyStep> steps;
        if (way == Way::completed) {
            steps.push_back({prompt, 0, {key_down('y')}});
        }
        steps.push_back({press_any_key, 0, {key_down(' ')}, [&] {
                             if (owned_by_this_test != nullptr) {
                                 CloseHandle(owned_by_this_test);
                                 owned_by_this_test = nullptr;
                             }
                             const HANDLE left = OpenMutexA(SYNCHRONIZE, FALSE, claim_name);
                             name_left = left != nullptr;
                             if (left != nullptr) {
                                 CloseHandle(left);
                             }
                             return true;
                         }});

        const ConsoleRun run = setup.run(steps);

        ASSERT_FALSE(run.timed_out) << run.output;
        EXPECT_EQ(run.steps_typed, steps.size());
        EXPECT_TRUE(run.output.ends_with(press_any_key)) << run.output;
        EXPECT_FALSE(name_left) << "the claim's name outlived every handle but the updater's";
    }
}

// The updater of a place started without a console, so that its key waits end at once, its
// standard output and error a pipe of this test's making, with room for buffer_size bytes.
struct UpdaterIntoPipe {
    HANDLE reading_end = INVALID_HANDLE_VALUE;
    HANDLE output = INVALID_HANDLE_VALUE;  // the updater's end
    PROCESS_INFORMATION updater{};

    UpdaterIntoPipe(DWORD buffer_size, DWORD wait_mode)
    {
        static int pipes = 0;
        const std::string name =
            "\\\\.\\pipe\\veltrik-output-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++pipes);
        reading_end = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | wait_mode, 1, buffer_size,
                                       buffer_size, 0, nullptr);
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        output = CreateFileA(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, &inherited,
                             OPEN_EXISTING, 0, nullptr);
        DWORD mode = PIPE_READMODE_BYTE | wait_mode;
        SetNamedPipeHandleState(output, &mode, nullptr, nullptr);
    }

    bool start(const RunPlace& place)
    {
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = output;
        std::string command_line = "\"" + (place.program_directory / "veltrik-update.exe").string() + "\"";
        return CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                              place.working_directory.string().c_str(), &startup, &updater) != 0;
    }

    // The bytes that have come, up to count, or all until the updater's end with none given.
    std::string read(std::size_t count = SIZE_MAX)
    {
        std::string bytes;
        char chunk[256];
        DWORD got = 0;
        while (bytes.size() < count &&
               ReadFile(reading_end, chunk, static_cast<DWORD>(std::min(sizeof chunk, count - bytes.size())), &got,
                        nullptr) &&
               got > 0) {
            bytes.append(chunk, got);
        }
        return bytes;
    }

    // Waits for the updater's end, at most 30 s, and gives its exit code; ends it with 99 after that.
    DWORD end()
    {
        if (WaitForSingleObject(updater.hProcess, 30000) != WAIT_OBJECT_0) {
            TerminateProcess(updater.hProcess, 99);
            WaitForSingleObject(updater.hProcess, 5000);
        }
        DWORD exit_code = 99;
        GetExitCodeProcess(updater.hProcess, &exit_code);
        return exit_code;
    }

    ~UpdaterIntoPipe()
    {
        if (updater.hProcess != nullptr) {
            TerminateProcess(updater.hProcess, 99);
            CloseHandle(updater.hThread);
            CloseHandle(updater.hProcess);
        }
        CloseHandle(output);
        CloseHandle(reading_end);
    }
};

// Standard output a pipe in nonblocking mode that is full and that nobody reads, as a program
// that started the updater may leave it: a write there succeeds without taking anything. The
// texts are lost, the run is not: without an update file it ends a second after its banner,
// as ever, instead of trying its banner again for as long as nobody reads.
TEST(WindowsProgram, TextsThatAFullPipeDoesNotTakeAreGivenUp)
{
    const RunPlace setup(Library::none);
    UpdaterIntoPipe pipe(16, PIPE_NOWAIT);
    ASSERT_NE(pipe.output, INVALID_HANDLE_VALUE);
    // Filled to the last byte: then a write of any text succeeds and takes none of it.
    const char filling[16] = {};
    DWORD taken = 0;
    ASSERT_TRUE(WriteFile(pipe.output, filling, sizeof filling, &taken, nullptr));
    ASSERT_EQ(taken, sizeof filling);
    ASSERT_TRUE(WriteFile(pipe.output, "text", 4, &taken, nullptr));
    ASSERT_EQ(taken, 0u) << "the pipe takes part of a text";

    ASSERT_TRUE(pipe.start(setup));
    EXPECT_EQ(pipe.end(), 0u) << "99: the updater did not end within 30 s";
}

// An updater whose first open fails gives its claim up at once, before it tells of it: its
// output may block there (here a pipe that is read no further than the banner), and meanwhile
// another updater, with a device of its own, takes the bridge and runs.
TEST(WindowsProgram, AnUpdaterWhoseOpenFailedLeavesTheBridgeWhileItsOutputWaits)
{
    const std::vector<std::uint8_t> file = make_update_file(sample_payload(600), 2, 1);
    const RunPlace first(Library::beside_program);
    first.write("Veltrik.fwu", file);
    first.write("stand-in-device-absent", {});
    UpdaterIntoPipe pipe(1, PIPE_WAIT);
    ASSERT_NE(pipe.output, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(pipe.start(first));
    CloseHandle(pipe.output);  // so that the reading ends with the updater
    pipe.output = INVALID_HANDLE_VALUE;
    const std::string banner = "Update program start. \n";
    EXPECT_EQ(pipe.read(banner.size()), banner);
    // The open is made and has failed; the next text waits for a reader.
    const ULONGLONG give_up = GetTickCount64() + 30000;
    while (first.read("stand-in-calls.txt").empty() && GetTickCount64() < give_up) {
        Sleep(10);
    }
    ASSERT_EQ(first.read("stand-in-calls.txt"), "open 0\n");
    // Given up, the claim is gone with its last handle (on a busy machine that may take a while).
    for (HANDLE claim = OpenMutexA(SYNCHRONIZE, FALSE, claim_name); claim != nullptr;
         claim = OpenMutexA(SYNCHRONIZE, FALSE, claim_name)) {
        CloseHandle(claim);
        if (GetTickCount64() >= give_up) {
            break;
        }
        Sleep(10);
    }

    const RunPlace second(Library::beside_program);
    second.write("Veltrik.fwu", file);
    const ConsoleRun second_run = second.run({}, false);

    EXPECT_EQ(pipe.read(), device_not_found.substr(banner.size()));
    EXPECT_EQ(pipe.end(), 0u);
    ASSERT_FALSE(second_run.timed_out) << second_run.output;
    EXPECT_EQ(second_run.output, versions + "N \nExit.");
}

TEST(WindowsProgram, WithoutAConsoleTheKeyWaitEndsAtOnce)
{
    const RunPlace setup(Library::none);
    setup.write("Veltrik.fwu", make_update_file(sample_payload(600), 2, 1));

    const ConsoleRun run = setup.run({}, false);

    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_EQ(run.output, device_not_found);
    EXPECT_EQ(run.exit_code, 0u);
}
