// SPDX-License-Identifier: MIT
// The console on Linux: text goes to standard output; keys come from the controlling
// terminal (/dev/tty), never from standard input, so piped or redirected input is not read.
//
// Keys stay in the terminal's own input queue until a press is read: looking for a press
// asks the terminal how many bytes wait and takes none, and reading a press takes its bytes
// one at a time, so that a press the updater did not take (the one that ends a key wait or
// stops a transfer, or keys typed ahead) is read by whatever reads the terminal next.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "flow/console.h"
#include "flow/ending_signals.h"
#include "flow/key_decoder.h"

namespace {

// How long the rest of an escape sequence may take to follow its ESC.
constexpr int sequence_rest_wait_ms = 50;

int terminal = -1;               // the controlling terminal, or -1 when there is none
bool terminal_gone = false;      // it hung up or failed: no more keys will come
bool output_is_terminal = true;  // standard output is a terminal, not a file or a pipe
termios terminal_found{};        // the settings to give back

// The bytes of the press being read. Longer escape sequences are read to their end but not
// kept.
std::uint8_t press_bytes[64];
std::size_t press_byte_count = 0;

// A byte taken from the terminal while looking for the end of an escape sequence that turned
// out to be the first byte of the next press (ESC x, or a sequence cut short by another
// byte). It is that press's first byte, handed out before the terminal is read again, and
// key_pending counts it. The updater reads keys only at its question, until Y or N, and
// neither comes with such a byte after it, so none is held when the updater ends.
int byte_of_next_press = -1;

bool keyboard_usable()
{
    return terminal >= 0 && !terminal_gone;
}

// Waits up to timeout_ms (-1: without limit) for the terminal to be ready for `events`.
// False on timeout or when the terminal has gone; with no limit, false only when it has gone.
bool wait_for_terminal(int fd, short events, int timeout_ms)
{
    pollfd watch{fd, events, 0};
    for (;;) {
        const int ready = poll(&watch, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            return false;
        }
        return ready > 0 && (watch.revents & events) != 0;
    }
}

// A wait without limit that ends without a byte is never followed by another: the key read
// and the wait for a press then both end the keyboard's use.
bool wait_for_terminal_input(int timeout_ms)
{
    return keyboard_usable() && wait_for_terminal(terminal, POLLIN, timeout_ms);
}

// Takes one byte of a press: the held byte of the next press if there is one, otherwise one
// byte from the terminal, waiting up to timeout_ms (-1: without limit) for it to come.
bool take_key_byte(int timeout_ms, std::uint8_t* byte)
{
    if (byte_of_next_press >= 0) {
        *byte = static_cast<std::uint8_t>(byte_of_next_press);
        byte_of_next_press = -1;
        return true;
    }
    for (;;) {
        if (!wait_for_terminal_input(timeout_ms)) {
            return false;
        }
        const ssize_t got = read(terminal, byte, 1);
        if (got == 1) {
            return true;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        terminal_gone = true;
        return false;
    }
}

// Takes what is left of an escape sequence too long to keep: parameter and intermediate
// bytes, then its final byte. A byte of another kind starts the next press.
void take_rest_of_long_sequence()
{
    std::uint8_t b = 0;
    while (take_key_byte(sequence_rest_wait_ms, &b)) {
        if (b >= 0x20 && b <= 0x3F) {
            continue;
        }
        if (b < 0x40 || b > 0x7E) {
            byte_of_next_press = b;
        }
        return;
    }
}

// Takes the bytes of the next press and scans them; KeyScan::none when no keyboard is left.
ScannedKey take_press()
{
    if (!take_key_byte(-1, &press_bytes[0])) {
        return ScannedKey{KeyScan::none, 0, false, 0};
    }
    press_byte_count = 1;
    ScannedKey key = scan_key(press_bytes, press_byte_count, false);
    while (key.result == KeyScan::incomplete) {
        if (press_byte_count == sizeof press_bytes) {
            key = scan_key(press_bytes, press_byte_count, true);
            take_rest_of_long_sequence();
            return key;
        }
        if (!take_key_byte(sequence_rest_wait_ms, &press_bytes[press_byte_count])) {
            return scan_key(press_bytes, press_byte_count, true);
        }
        ++press_byte_count;
        key = scan_key(press_bytes, press_byte_count, false);
    }
    // A press ends at most one byte before the bytes taken: the byte that told where it ends.
    if (key.length < press_byte_count) {
        byte_of_next_press = press_bytes[key.length];
    }
    return key;
}

void write_all(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t done = write(fd, text, length);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full output queue: wait until the terminal takes more, as a blocking write would.
            if (wait_for_terminal(fd, POLLOUT, -1)) {
                continue;
            }
            return;
        }
        if (done <= 0) {
            return;  // a failed console write goes unnoticed
        }
        text += done;
        length -= static_cast<std::size_t>(done);
    }
}

// The terminal's settings given back when a signal from outside ends the process while the
// terminal is raw. Only async-signal-safe calls.
void give_terminal_back()
{
    if (terminal >= 0) {
        tcsetattr(terminal, TCSANOW, &terminal_found);
    }
}

}  // namespace

void console_open()
{
    // A closed pipe on standard output must not end the run (and leave the terminal raw):
    // writes then simply fail.
    std::signal(SIGPIPE, SIG_IGN);

    output_is_terminal = isatty(STDOUT_FILENO) == 1;
    const int opened = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) {
        return;
    }
    if (tcgetattr(opened, &terminal_found) != 0) {
        close(opened);
        return;
    }
    // The terminal is the give-back's once the settings to give back are whole.
    terminal = opened;
    give_back_on_ending_signal(give_terminal_back);
    termios keys = terminal_found;
    // No echo, no line editing, and Ctrl+C, Ctrl+Z, Ctrl+\, Ctrl+S, Ctrl+Q arrive as keys.
    keys.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    keys.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    // At once and without flushing: keys typed before the start stay queued.
    tcsetattr(terminal, TCSANOW, &keys);
}

void console_close()
{
    if (terminal < 0) {
        return;
    }
    // Without flushing: keys the updater did not take stay for the next reader.
    tcsetattr(terminal, TCSANOW, &terminal_found);
    // No longer the terminal's, before its number can be given to another file.
    const int closing = terminal;
    terminal = -1;
    close(closing);
}

void console_write(const char* text, std::size_t length)
{
    write_all(STDOUT_FILENO, text, length);
}

int read_key()
{
    for (;;) {
        const ScannedKey key = take_press();
        if (key.result != KeyScan::press) {
            return no_keyboard;
        }
        if (key.is_character) {
            return key.code;
        }
    }
}

bool key_pending()
{
    if (byte_of_next_press >= 0) {
        return true;
    }
    if (!keyboard_usable()) {
        return false;
    }
    // Every press starts with a byte, and the terminal's queue always starts at a press.
    int waiting = 0;
    if (ioctl(terminal, FIONREAD, &waiting) != 0) {
        terminal_gone = true;
        return false;
    }
    return waiting > 0;
}

void wait_for_key_press()
{
    while (!key_pending()) {
        if (!wait_for_terminal_input(-1)) {
            return;
        }
    }
}

void return_to_line_start()
{
    // Into a file or a pipe the move is a carriage return in the stream itself, so that a log
    // replays the progress line in place (tee, cat); on a terminal it is the terminal's.
    if (!output_is_terminal) {
        write_all(STDOUT_FILENO, "\r", 1);
    } else if (terminal >= 0) {
        write_all(terminal, "\r", 1);
    }
}
