// SPDX-License-Identifier: MIT
#include "tests/windows/console_run.h"

#include <cstdio>
#include <string>

namespace {

struct Handles {
    HANDLE output_read = nullptr;
    HANDLE output_write = nullptr;
    HANDLE console_output = INVALID_HANDLE_VALUE;  // the prepared console's screen, when output goes there
    HANDLE input = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process{};
    HANDLE holder_input = nullptr;  // closing it ends the console holder
    PROCESS_INFORMATION holder{};

    // Leaves the holder's console (when the program never wrote to it, this process is still
    // in it) and ends the holder.
    void end_holder()
    {
        FreeConsole();
        CloseHandle(holder_input);
        holder_input = nullptr;
        if (holder.hProcess != nullptr) {
            WaitForSingleObject(holder.hProcess, 5000);
            CloseHandle(holder.hProcess);
            CloseHandle(holder.hThread);
        }
        holder = PROCESS_INFORMATION{};
    }

    ~Handles()
    {
        if (holder_input != nullptr) {
            end_holder();
        }
        for (HANDLE h : {output_read, output_write, console_output, input, process.hProcess, process.hThread}) {
            if (h != nullptr && h != INVALID_HANDLE_VALUE) {
                CloseHandle(h);
            }
        }
    }
};

HANDLE open_console_input()
{
    return CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// The program's standard output and error: a message pipe, so that each of its writes arrives
// as a message of its own. A write of no bytes is an empty message there; through the byte
// pipe of a shell or a log on Windows it reaches the reader as a read of nothing, which
// readers take for the end of the output.
bool open_output_pipe(Handles& h, SECURITY_ATTRIBUTES& inherit)
{
    static unsigned pipes_made = 0;
    const std::string name = "\\\\.\\pipe\\veltrik-test-output-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(++pipes_made);
    // Reads return at once: with nothing there, ERROR_NO_DATA; once the writer has gone,
    // ERROR_BROKEN_PIPE.
    h.output_read =
        CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT, 1,
                         0x10000, 0x10000, 0, nullptr);
    if (h.output_read == INVALID_HANDLE_VALUE) {
        h.output_read = nullptr;
        return false;
    }
    h.output_write = CreateFileA(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
    if (h.output_write == INVALID_HANDLE_VALUE) {
        h.output_write = nullptr;
        return false;
    }
    return true;
}

// Takes every message that has come through the output pipe so far.
void drain(HANDLE pipe, ConsoleRun& run)
{
    for (;;) {
        char buffer[4096];
        DWORD got = 0;
        const bool message_ends = ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) != 0;
        if (!message_ends && GetLastError() != ERROR_MORE_DATA) {
            return;  // nothing more yet, or the writer has gone
        }
        run.output.append(buffer, got);
        if (message_ends && got == 0) {
            ++run.empty_writes;
        }
    }
}

// The console's rows from the top to the cursor's, each without its trailing blanks.
std::string screen_text(HANDLE console_output)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console_output, &info)) {
        return {};
    }
    std::string text;
    std::string row(static_cast<std::size_t>(info.dwSize.X), ' ');
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
        DWORD got = 0;
        ReadConsoleOutputCharacterA(console_output, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &got);
        std::string line = row.substr(0, got);
        line.erase(line.find_last_not_of(' ') + 1);
        text += (y > 0 ? "\n" : "") + line;
    }
    return text;
}

// Joins the console of the running program; its console exists once it has written.
bool attach_to(DWORD process_id)
{
    FreeConsole();
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (AttachConsole(process_id)) {
            // A Ctrl+C that the program lets through to the console must not end the tests.
            SetConsoleCtrlHandler(nullptr, TRUE);
            return true;
        }
        Sleep(10);
    }
    return false;
}

// Starts the console holder in a console of its own and joins that console. On a busy machine
// wine now and then starts a program that asked for a console of its own without one it can
// use (its CONIN$ cannot be opened). The program under test starts in the holder's console
// only once this process has joined it; a holder whose console cannot be joined is ended and
// another one started, up to three, all before the program under test exists.
bool start_holder(const ConsoleRunSetup& setup, Handles& h)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    for (int attempt = 0; attempt < 3; ++attempt) {
        HANDLE holder_read = nullptr;
        if (!CreatePipe(&holder_read, &h.holder_input, &inherit, 0)) {
            return false;
        }
        SetHandleInformation(h.holder_input, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = holder_read;
        std::string command_line = "\"" + setup.console_holder + "\"";
        const bool started = CreateProcessA(setup.console_holder.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                            CREATE_NO_WINDOW, nullptr, nullptr, &startup, &h.holder) != 0;
        CloseHandle(holder_read);
        if (started && attach_to(h.holder.dwProcessId)) {
            return true;
        }
        h.end_holder();
    }
    return false;
}

// Starts the console holder and adds mode bits to its console's input mode; the program then
// starts in that console. Gives the input mode it set.
bool prepare_console(const ConsoleRunSetup& setup, Handles& h, DWORD& input_mode)
{
    if (!start_holder(setup, h)) {
        return false;
    }
    const HANDLE console_input = open_console_input();
    const bool set = GetConsoleMode(console_input, &input_mode) &&
                     SetConsoleMode(console_input, input_mode | setup.input_mode_added) &&
                     GetConsoleMode(console_input, &input_mode);
    CloseHandle(console_input);
    return set;
}

}  // namespace

INPUT_RECORD key_down(char character, WORD virtual_key, DWORD control_keys)
{
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = TRUE;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode =
        virtual_key != 0 ? virtual_key : static_cast<WORD>(VkKeyScanA(character) & 0xFF);
    record.Event.KeyEvent.uChar.AsciiChar = character;
    record.Event.KeyEvent.dwControlKeyState = control_keys;
    return record;
}

INPUT_RECORD key_up(char character, WORD virtual_key)
{
    INPUT_RECORD record = key_down(character, virtual_key);
    record.Event.KeyEvent.bKeyDown = FALSE;
    return record;
}

INPUT_RECORD key_held(char character, WORD presses)
{
    INPUT_RECORD record = key_down(character);
    record.Event.KeyEvent.wRepeatCount = presses;
    return record;
}

INPUT_RECORD key_without_character(WORD virtual_key, bool down)
{
    INPUT_RECORD record = key_down('\0', virtual_key);
    record.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
    return record;
}

std::string windows_path(const std::string& build_path)
{
    return !build_path.empty() && build_path[0] == '/' ? "Z:" + build_path : build_path;
}

ConsoleRun run_in_console(const ConsoleRunSetup& setup, const std::vector<KeyStep>& steps)
{
    ConsoleRun run;
    Handles h;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!open_output_pipe(h, inherit)) {
        run.output = "(no pipe)";
        return run;
    }

    const std::string input_path = setup.working_directory + "\\standard-input.txt";
    if (std::FILE* file = std::fopen(input_path.c_str(), "wb")) {
        std::fwrite(setup.standard_input.data(), 1, setup.standard_input.size(), file);
        std::fclose(file);
    }
    h.input = CreateFileA(input_path.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = h.input;
    startup.hStdOutput = h.output_write;
    startup.hStdError = h.output_write;
    const bool prepared = setup.with_console && !setup.console_holder.empty();
    if (prepared && !prepare_console(setup, h, run.input_mode_at_start)) {
        run.output = "(console not prepared: error " + std::to_string(GetLastError()) + ")";
        return run;
    }
    const bool to_console = prepared && setup.output_to_console;
    if (to_console) {
        h.console_output = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr);
        startup.hStdOutput = h.console_output;
        startup.hStdError = h.console_output;
    }
    std::string command_line = "\"" + setup.program + "\"";
    // In the prepared console the program starts in the console that this process has joined.
    const DWORD flags = prepared ? 0 : (setup.with_console ? CREATE_NO_WINDOW : DETACHED_PROCESS);
    if (!CreateProcessA(setup.program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        setup.working_directory.c_str(), &startup, &h.process)) {
        run.output = "(not started: error " + std::to_string(GetLastError()) + ")";
        return run;
    }
    CloseHandle(h.output_write);
    h.output_write = nullptr;

    bool attached = false;
    HANDLE console_input = INVALID_HANDLE_VALUE;
    std::size_t next_step = 0;
    std::size_t searched_from = 0;
    ULONGLONG step_due = 0;  // when the next step's text has been seen: when to type it
    const ULONGLONG started = GetTickCount64();
    // The text the steps wait for: what came through the pipe, or what the console shows.
    const std::string& shown = to_console ? run.screen : run.output;
    for (;;) {
        drain(h.output_read, run);
        if (to_console) {
            run.screen = screen_text(h.console_output);
        }
        const bool ended = WaitForSingleObject(h.process.hProcess, 0) == WAIT_OBJECT_0;
        if (ended) {
            break;
        }
        if (setup.with_console && !attached && !shown.empty()) {
            // Output to the console: this process is in that console already.
            attached = to_console || attach_to(h.process.dwProcessId);
            console_input = attached ? open_console_input() : INVALID_HANDLE_VALUE;
            GetConsoleMode(console_input, &run.input_mode_while_running);
        }
        if (attached && next_step < steps.size()) {
            const KeyStep& step = steps[next_step];
            if (step_due == 0) {
                const std::size_t at =
                    step.after_text.empty() ? searched_from : shown.find(step.after_text, searched_from);
                if (at != std::string::npos) {
                    searched_from = at + step.after_text.size();
                    step_due = GetTickCount64() + step.delay_ms;
                }
            }
            if (step_due != 0 && GetTickCount64() >= step_due && (!step.ready || step.ready())) {
                DWORD written = 0;
                WriteConsoleInputA(console_input, step.records.data(), static_cast<DWORD>(step.records.size()),
                                   &written);
                ++next_step;
                run.steps_typed = next_step;
                step_due = 0;
            }
        }
        if (GetTickCount64() - started > setup.time_limit_ms) {
            TerminateProcess(h.process.hProcess, 0xDEAD);
            run.timed_out = true;
        }
        WaitForSingleObject(h.process.hProcess, 10);
    }
    drain(h.output_read, run);
    if (to_console) {
        run.screen = screen_text(h.console_output);
    }
    GetExitCodeProcess(h.process.hProcess, &run.exit_code);
    if (attached) {
        GetConsoleMode(console_input, &run.input_mode_after);
        INPUT_RECORD left[64];
        DWORD count = 0;
        if (PeekConsoleInputA(console_input, left, 64, &count)) {
            run.left_in_input.assign(left, left + count);
        }
        CloseHandle(console_input);
        FreeConsole();
    }
    return run;
}
