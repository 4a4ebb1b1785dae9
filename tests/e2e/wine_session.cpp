// SPDX-License-Identifier: MIT
#include "tests/e2e/wine_session.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/e2e/wine_server_keeper.h"

namespace {

// The port name the program is given in VELTRIK_SERIAL_PORT by start; it has to be the name of the
// link that start makes in the prefix's dosdevices folder, com99.
const char* const port_name = "COM99";

// An unset variable and one set to nothing both give empty text, so wine_session_missing treats
// them alike.
std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A file that is missing or cannot be opened gives empty text. wait_exit and account take that as
// nothing said.
std::string read_text(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A path of this machine as a Windows program under wine names it: on drive Z.
std::string windows_path(const std::string& path)
{
    // For example, "/tmp/run/x" becomes "Z:\tmp\run\x".
    std::string converted = "Z:" + path;
    for (char& c : converted) {
        if (c == '/') {
            c = '\\';
        }
    }
    return converted;
}

// The text of terminal output without its control sequences: CSI (ESC [ ... final byte), OSC
// (ESC ] ... BEL or ESC \\) and two-byte escapes.
std::string without_escapes(const std::string& bytes)
{
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A lone ESC at the very end is kept as text.
        if (bytes[i] != '\x1b' || i + 1 >= bytes.size()) {
            text += bytes[i];
            continue;
        }
        // After this increment, i is at the byte after ESC. For a two-byte escape, the loop's own
        // ++i then drops that byte too. For CSI, parameter bytes are skipped up to the final byte
        // (0x40..0x7E), so "\x1b[2J" loses all four bytes.
        const char kind = bytes[++i];
        if (kind == '[') {
            while (i + 1 < bytes.size() && !(bytes[i + 1] >= 0x40 && bytes[i + 1] <= 0x7E)) {
                ++i;
            }
            ++i;
        } else if (kind == ']') {
            while (i + 1 < bytes.size() && bytes[i + 1] != '\a' && bytes[i + 1] != '\x1b') {
                ++i;
            }
            i += i + 2 < bytes.size() && bytes[i + 1] == '\x1b' ? 2U : 1U;
        }
    }
    return text;
}

// The lines of wine's own that reached the terminal among the console's drawing: its errors
// (PID:err:CHANNEL:...), its loader's and server's words, and the launcher's; the last few.
std::string wine_messages(const std::string& terminal)
{
    std::vector<std::string> kept;
    std::istringstream lines(without_escapes(terminal));
    for (std::string line; std::getline(lines, line);) {
        // A line of only CR and blanks becomes empty: npos + 1 wraps to 0 on the next erase, which
        // then removes nothing.
        line.erase(0, line.find_first_not_of("\r "));
        line.erase(line.find_last_not_of("\r ") + 1);
        if (line.find(":err:") != std::string::npos || line.rfind("wine", 0) == 0 ||
            line.rfind("console_launcher", 0) == 0) {
            kept.push_back(line);
        }
    }
    std::string text;
    // With 11 kept lines this starts at index 3 and gives the last 8, each on a new line indented
    // four spaces.
    for (std::size_t i = kept.size() > 8 ? kept.size() - 8 : 0; i < kept.size(); ++i) {
        text += "\n    " + kept[i];
    }
    return text;
}

std::string from_hex(const std::string& digits)
{
    std::string bytes;
    // Two hex digits make each byte, so "0d61" gives CR and 'a'. An odd last digit is ignored, and
    // std::stoi throws on a pair that is not hex.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

}  // namespace

std::string wine_session_missing()
{
    // The first variable that is empty, in this order, is the one named.
    for (const char* name : {"VELTRIK_WINDOWS_UPDATE", "VELTRIK_WINDOWS_DRIVER", "VELTRIK_WINDOWS_LAUNCHER",
                             "VELTRIK_WINE", "WINEPREFIX"}) {
        if (environment(name).empty()) {
            return std::string(name) + " is not set (the Windows stage of ./dev test sets it)";
        }
    }
    return "";
}

WineSession::~WineSession()
{
    // port_link_ is set only once start has made the link, so a link this session did not make is
    // never removed.
    if (!port_link_.empty()) {
        unlink(port_link_.c_str());
    }
    // directory_ is set at the top of start, so the terminal's bytes are written even when start
    // failed after that point.
    if (!directory_.empty()) {
        std::ofstream(directory_ + "/wine-terminal.txt", std::ios::binary) << terminal_.screen();
    }
}

bool WineSession::start(const WineSetup& setup)
{
    namespace fs = std::filesystem;
    directory_ = setup.directory;
    // The reason for a failure lands in problem_, which account puts first.
    if (!keep_wine_server_running(problem_)) {
        return false;
    }
    // The program with the driver library beside it, where it looks for the library.
    const fs::path program = fs::path(directory_) / "program";
    std::error_code failed;
    fs::create_directory(program, failed);
    fs::copy_file(environment("VELTRIK_WINDOWS_UPDATE"), program / "veltrik-update.exe", failed);
    fs::copy_file(environment("VELTRIK_WINDOWS_DRIVER"), program / "FTD2XX.DLL", failed);
    if (failed) {
        return false;
    }

    const std::string link = environment("WINEPREFIX") + "/dosdevices/com99";
    // Any link left by an earlier session goes first. With no device_target, COM99 then leads
    // nowhere, and symlink does not fail because the path already exists.
    unlink(link.c_str());
    if (!setup.device_target.empty()) {
        if (symlink(setup.device_target.c_str(), link.c_str()) != 0) {
            return false;
        }
        port_link_ = link;
    }

    SessionSetup terminal;
    terminal.directory = directory_;
    // Wine's loader runs the launcher, which gets the program and the working directory as drive-Z
    // paths.
    terminal.argv = {environment("VELTRIK_WINE"), environment("VELTRIK_WINDOWS_LAUNCHER"),
                     windows_path((program / "veltrik-update.exe").string()), windows_path(directory_)};
    // Wine's errors are kept (on the terminal, apart from the console's text); its notes of
    // what it has yet to implement are not.
    terminal.environment = {"WINEDEBUG=fixme-all", std::string("VELTRIK_SERIAL_PORT=") + port_name,
                            "VELTRIK_DRIVER_LOG=" + windows_path(directory_ + "/driver-calls.txt")};
    // The launcher's report answers this with held_line, which wait_exit reads.
    if (setup.line_held) {
        terminal.environment.push_back("VELTRIK_HOLD_LINE=1");
    }
    return terminal_.start(terminal);
}

void WineSession::read_console()
{
    // Also takes what wine draws on the terminal, which would otherwise fill it and stop wine.
    terminal_.wait_for(std::string("\x01\x02\x03", 3), 0, std::chrono::milliseconds(1));
    // Stays empty until the launcher has written screen.txt.
    screen_ = read_text(directory_ + "/screen.txt");
}

std::size_t WineSession::wait_for(const std::string& text, std::size_t from, std::chrono::milliseconds timeout)
{
    // The console's rows keep no trailing blanks, so neither does what is looked for.
    const std::string wanted = text.substr(0, text.find_last_not_of(' ') + 1);
    return wait_until(
        [&](const std::string& screen) {
            const std::size_t found = screen.find(wanted, from);
            // The position just past the match, so a caller can pass it as from to the next wait.
            // For example, "OK" found at 10 gives 12.
            return found == std::string::npos ? found : found + wanted.size();
        },
        timeout);
}

std::size_t WineSession::wait_for_progress(int figure, std::size_t from, std::chrono::milliseconds timeout)
{
    static const std::string row = "Load: ";
    return wait_until(
        [&](const std::string& screen) {
            // Every "Load: " from from onward is tried, not only the first, because an earlier row
            // may show a figure still below the one wanted.
            for (std::size_t at = screen.find(row, from); at != std::string::npos; at = screen.find(row, at + 1)) {
                const std::size_t digits = at + row.size();
                const std::size_t end = screen.find(" %", digits);
                // Accepts one or two digits and nothing else between "Load: " and " %". For "Load:
                // 7 %" at 0 with figure 5: digits is 6, end is 7, and 9 is returned.
                if (end != std::string::npos && end > digits && end - digits <= 2 &&
                    screen.find_first_not_of("0123456789", digits) == end &&
                    std::stoi(screen.substr(digits, end - digits)) >= figure) {
                    return end + 2;
                }
            }
            return std::string::npos;
        },
        timeout);
}

std::size_t WineSession::wait_until(const std::function<std::size_t(const std::string& screen)>& found,
                                    std::chrono::milliseconds timeout)
{
    // The console is read at least once, even with a zero timeout.
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        read_console();
        const std::size_t at = found(screen_);
        if (at != std::string::npos) {
            return at;
        }
        // The launcher's report comes when the program has ended; without it, wine ended first.
        if (std::chrono::steady_clock::now() >= give_up || std::filesystem::exists(directory_ + "/report.txt") ||
            !terminal_.running()) {
            return std::string::npos;
        }
        // Not too often, even once wine has ended and the terminal has nothing more.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int WineSession::wait_exit(std::chrono::milliseconds timeout)
{
    // Any nonzero result from the terminal's wait gives -1 without looking at the report.
    if (terminal_.wait_exit(timeout) != 0) {
        return -1;
    }
    // One last read, so screen() holds the console as it was at the end.
    read_console();
    std::istringstream report(read_text(directory_ + "/report.txt"));
    int exit_status = -1;
    std::string name;
    std::string value;
    // Each report line is a name and the rest of the line, with leading blanks cut, as in "exit 3"
    // or "input_mode_before 1f7" (hex). Unknown names are skipped. Without an exit line the status
    // stays -1. A nonzero timed_out returns -1 at once, leaving the lines after it unread.
    while (report >> name) {
        std::getline(report, value);
        value.erase(0, value.find_first_not_of(' '));
        if (name == "exit") {
            exit_status = std::stoi(value);
        } else if (name == "timed_out" && value != "0") {
            return -1;
        } else if (name == "input_mode_before") {
            mode_before_ = std::stoul(value, nullptr, 16);
        } else if (name == "input_mode_after") {
            mode_after_ = std::stoul(value, nullptr, 16);
        } else if (name == "held_line") {
            held_line_ = value;
        } else if (name == "left") {
            keys_left_ = from_hex(value);
        }
    }
    return exit_status;
}

std::string WineSession::account()
{
    // Refreshes screen.txt as well, through the terminal it drains.
    read_console();
    const std::string launcher = read_text(directory_ + "/launcher.txt");
    const std::string said = wine_messages(terminal_.screen());
    return problem_ + (problem_.empty() ? "" : "\n") + (terminal_.running() ? "wine still runs" : "wine has ended") +
           "; the launcher " + (launcher.empty() ? "has not said a word" : "got as far as: " + launcher) +
           "; wine's own messages:" + (said.empty() ? " none" : said) + "\n(the terminal's bytes: wine-terminal.txt)";
}

std::string WineSession::driver_calls() const
{
    // Empty when the driver library wrote no log.
    return read_text(directory_ + "/driver-calls.txt");
}

std::string rendered(const std::string& bytes)
{
    // For example, "abc\rX" gives "Xbc". For "a\n\nb\n\n", the inner empty row is kept and the
    // trailing ones are dropped: the result is "a\n\nb".
    std::vector<std::string> rows(1);
    std::size_t column = 0;
    for (const char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {  // as the console's LF: to the start of the next row
            rows.emplace_back();
            column = 0;
        } else {
            std::string& row = rows.back();
            // Column never passes the row's end, since CR resets it to 0 and each write moves it
            // by one; so this only appends the character.
            if (row.size() <= column) {
                row.resize(column + 1, ' ');
            }
            row[column++] = c;
        }
    }
    std::string text;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string row = rows[i].substr(0, rows[i].find_last_not_of(' ') + 1);
        if (i > 0) {
            text += '\n';
        }
        text += row;
        if (!row.empty()) {
            // Marks the end of the last row with text, so that resize cuts trailing empty rows and
            // their LFs.
            kept = text.size();
        }
    }
    text.resize(kept);
    return text;
}
