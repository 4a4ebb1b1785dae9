// SPDX-License-Identifier: MIT
// Runs a program inside this process's console, as a command prompt would, and reports what
// that console shows, for a test that drives the console from outside (a terminal with wine's
// console behind it), where the terminal's own bytes are the console's drawing, not the text:
//
//   console_launcher.exe PROGRAM REPORT-DIRECTORY
//
// While the program runs, REPORT-DIRECTORY\screen.txt holds the console's text as it is now:
// its rows from the top, trailing blanks cut, up to the last row that holds anything. When
// the program has ended, REPORT-DIRECTORY\report.txt holds
//   exit N                 the program's exit status
//   timed_out 0|1          1: it was ended after the time limit of two minutes
//   input_mode_before X    the console's input mode before the start, and after the end
//   input_mode_after X
//   held_line none|ok|failed N
//   left HEX               the key presses still in the console's input, as the bytes a
//                          terminal sends for them (Enter as CR), in hex
// Both files are replaced whole, never seen half written, and so is REPORT-DIRECTORY\launcher.txt,
// one line for each step the launcher has taken (started, the console found, the program
// started, the program ended), or what stopped it: the account of a run that shows nothing.
// With VELTRIK_HOLD_LINE=1 this
// process holds the device open for the whole run, through the driver library beside the
// program (FTD2XX.DLL, its device 0), as another program using the device would; its calls
// are logged to REPORT-DIRECTORY\holder-calls.txt. The launcher reads no input itself, so
// every key typed stays for the program, or in the console afterwards.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr DWORD time_limit_ms = 120000;
constexpr DWORD poll_ms = 10;

void write_whole(const std::string& directory, const char* name, const std::string& text)
{
    const std::string path = directory + "\\" + name;
    const std::string part = path + ".part";
    if (std::FILE* file = std::fopen(part.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        MoveFileExA(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
}

std::string screen_text(HANDLE screen)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(screen, &info)) {
        return "";
    }
    std::string text;
    std::size_t kept = 0;  // the text up to the last row that held anything
    std::vector<char> row(static_cast<std::size_t>(info.dwSize.X));
    for (SHORT y = 0; y < info.dwSize.Y; ++y) {
        DWORD got = 0;
        if (!ReadConsoleOutputCharacterA(screen, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &got)) {
            break;
        }
        std::string line(row.data(), got);
        line.erase(line.find_last_not_of(" \0", std::string::npos, 2) + 1);
        if (y > 0) {
            text += '\n';
        }
        text += line;
        if (!line.empty()) {
            kept = text.size();
        }
    }
    text.resize(kept);
    return text;
}

// The bytes a terminal sends for a key press; empty for a key that sends none.
std::string terminal_bytes(const KEY_EVENT_RECORD& key)
{
    if (key.uChar.AsciiChar != 0) {
        return std::string(key.wRepeatCount > 0 ? key.wRepeatCount : 1, key.uChar.AsciiChar);
    }
    switch (key.wVirtualKeyCode) {
    case VK_UP:
        return "\x1b[A";
    case VK_DOWN:
        return "\x1b[B";
    case VK_RIGHT:
        return "\x1b[C";
    case VK_LEFT:
        return "\x1b[D";
    case VK_HOME:
        return "\x1b[H";
    case VK_END:
        return "\x1b[F";
    case VK_F5:
        return "\x1b[15~";
    default:
        return "";
    }
}

std::string keys_left(HANDLE input)
{
    DWORD count = 0;
    if (!GetNumberOfConsoleInputEvents(input, &count) || count == 0) {
        return "";
    }
    std::vector<INPUT_RECORD> records(count);
    DWORD got = 0;
    if (!PeekConsoleInputA(input, records.data(), count, &got)) {
        return "";
    }
    std::string bytes;
    for (DWORD i = 0; i < got; ++i) {
        if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown) {
            bytes += terminal_bytes(records[i].Event.KeyEvent);
        }
    }
    return bytes;
}

std::string hex(const std::string& bytes)
{
    std::string text;
    char digits[3];
    for (const char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(byte));
        text += digits;
    }
    return text;
}

// Opens device 0 through the driver library beside the program and keeps it open until this
// process ends; "ok", or "failed" with the reason.
std::string hold_device(const std::string& program, const std::string& directory)
{
    using Open = std::uint32_t(WINAPI*)(std::uint32_t index, void** handle);
    const std::string library = program.substr(0, program.find_last_of("\\/") + 1) + "FTD2XX.DLL";
    // The holder's calls go to a record of their own; the program gets the variable as it was.
    const char* log = std::getenv("VELTRIK_DRIVER_LOG");
    const std::string program_log = log != nullptr ? log : "";
    SetEnvironmentVariableA("VELTRIK_DRIVER_LOG", (directory + "\\holder-calls.txt").c_str());
    const HMODULE module = LoadLibraryA(library.c_str());
    const FARPROC found = module != nullptr ? GetProcAddress(module, MAKEINTRESOURCEA(1)) : nullptr;
    void* handle = nullptr;
    const std::uint32_t status =
        found != nullptr ? reinterpret_cast<Open>(reinterpret_cast<void (*)()>(found))(0, &handle) : 0xFFFFFFFFu;
    SetEnvironmentVariableA("VELTRIK_DRIVER_LOG", log != nullptr ? program_log.c_str() : nullptr);
    return status == 0 ? "ok" : "failed " + std::to_string(status);
}

// Adds a line to launcher.txt. A line that tells what stopped the launcher goes to the
// standard error output too.
std::string steps_taken;
void step(const std::string& directory, const std::string& line, bool stopped = false)
{
    steps_taken += line + "\n";
    write_whole(directory, "launcher.txt", steps_taken);
    if (stopped) {
        std::fprintf(stderr, "console_launcher: %s\n", line.c_str());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: console_launcher PROGRAM REPORT-DIRECTORY\n");
        return 2;
    }
    const std::string directory = argv[2];
    step(directory, "started");
    const HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    const HANDLE screen = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE || screen == INVALID_HANDLE_VALUE) {
        step(directory, "no console", true);
        return 2;
    }
    step(directory, "console found");

    const char* hold = std::getenv("VELTRIK_HOLD_LINE");
    const std::string held = hold != nullptr && std::string(hold) == "1" ? hold_device(argv[1], directory) : "none";

    DWORD mode_before = 0;
    GetConsoleMode(input, &mode_before);
    std::string command_line = std::string("\"") + argv[1] + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The program lives no longer than the launcher: when the launcher ends, however it ends,
    // its handle of the job closes, and the job's processes end with it.
    const HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        step(directory, "no job object (error " + std::to_string(GetLastError()) + ")", true);
        return 2;
    }
    if (!CreateProcessA(argv[1], command_line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &process)) {
        step(directory, "cannot start " + std::string(argv[1]) + " (error " + std::to_string(GetLastError()) + ")",
             true);
        return 2;
    }
    AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    step(directory, "program started (process " + std::to_string(process.dwProcessId) + ")");

    std::string shown;
    bool timed_out = false;
    const ULONGLONG started = GetTickCount64();
    for (;;) {
        const bool ended = WaitForSingleObject(process.hProcess, poll_ms) == WAIT_OBJECT_0;
        const std::string now = screen_text(screen);
        if (now != shown) {
            shown = now;
            write_whole(directory, "screen.txt", shown);
        }
        if (ended) {
            break;
        }
        if (GetTickCount64() - started > time_limit_ms) {
            TerminateProcess(process.hProcess, 255);
            WaitForSingleObject(process.hProcess, INFINITE);
            timed_out = true;
            break;
        }
    }
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hProcess);
    step(directory, (timed_out ? "program ended by the time limit (exit " : "program ended (exit ") +
                        std::to_string(exit_code) + ")");
    write_whole(directory, "screen.txt", screen_text(screen));

    DWORD mode_after = 0;
    GetConsoleMode(input, &mode_after);
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "exit %lu\ntimed_out %d\ninput_mode_before %lx\ninput_mode_after %lx\n",
                  exit_code, timed_out ? 1 : 0, mode_before, mode_after);
    write_whole(directory, "report.txt",
                std::string(numbers) + "held_line " + held + "\nleft " + hex(keys_left(input)) + "\n");
    return 0;
}
