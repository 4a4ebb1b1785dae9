// The console on Linux: text goes to standard output; keys come from the controlling
// terminal (/dev/tty), never from standard input, so piped or redirected input is not read.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "flow/console.h"
#include "flow/key_decoder.h"

namespace {

// How long the rest of an escape sequence may take to follow its ESC.
constexpr int sequence_rest_wait_ms = 50;

int terminal = -1;               // the controlling terminal, or -1 when there is none
bool terminal_gone = false;      // it hung up or failed: no more keys will come
termios terminal_found{};        // the settings to give back

// Bytes read from the terminal and not yet taken as key presses.
std::uint8_t key_bytes[256];
std::size_t key_byte_count = 0;
// An escape sequence longer than the buffer was taken as a key when the buffer was full;
// the rest of it, still to come, belongs to that key.
bool in_cut_sequence = false;

bool keyboard_usable()
{
    return terminal >= 0 && !terminal_gone;
}

void drop_key_bytes(std::size_t count)
{
    std::memmove(key_bytes, key_bytes + count, key_byte_count - count);
    key_byte_count -= count;
}

// Drops what follows of a cut sequence: parameter and intermediate bytes, then its final byte.
void drop_rest_of_cut_sequence()
{
    std::size_t rest = 0;
    while (in_cut_sequence && rest < key_byte_count) {
        const std::uint8_t b = key_bytes[rest];
        if (b >= 0x20 && b <= 0x3F) {
            ++rest;
            continue;
        }
        if (b >= 0x40 && b <= 0x7E) {
            ++rest;
        }
        in_cut_sequence = false;
    }
    drop_key_bytes(rest);
}

// Reads whatever the terminal has without waiting.
void gather_key_bytes()
{
    while (keyboard_usable() && key_byte_count < sizeof key_bytes) {
        const ssize_t got = read(terminal, key_bytes + key_byte_count, sizeof key_bytes - key_byte_count);
        if (got > 0) {
            key_byte_count += static_cast<std::size_t>(got);
            drop_rest_of_cut_sequence();
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            terminal_gone = true;
        }
        return;
    }
}

// Waits up to timeout_ms (-1: without limit) for the terminal to have input. False on
// timeout or when the terminal has gone; with no limit, false only when it has gone.
bool wait_for_terminal_input(int timeout_ms)
{
    pollfd watch{terminal, POLLIN, 0};
    for (;;) {
        const int ready = poll(&watch, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            return false;
        }
        if (ready < 0) {
            terminal_gone = true;
            return false;
        }
        if ((watch.revents & POLLIN) == 0) {
            terminal_gone = true;
            return false;
        }
        return true;
    }
}

void write_all(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t done = write(fd, text, length);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return;  // a failed console write goes unnoticed
        }
        text += done;
        length -= static_cast<std::size_t>(done);
    }
}

}  // namespace

void console_open()
{
    // A closed pipe on standard output must not end the run (and leave the terminal raw):
    // writes then simply fail.
    std::signal(SIGPIPE, SIG_IGN);

    terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (terminal < 0) {
        return;
    }
    if (tcgetattr(terminal, &terminal_found) != 0) {
        close(terminal);
        terminal = -1;
        return;
    }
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
    tcsetattr(terminal, TCSANOW, &terminal_found);
    close(terminal);
    terminal = -1;
}

void console_write(const char* text, std::size_t length)
{
    write_all(STDOUT_FILENO, text, length);
}

int read_key()
{
    for (;;) {
        gather_key_bytes();
        // With the buffer full, a sequence that has not ended by now is taken as it stands.
        const bool nothing_more_fits = key_byte_count == sizeof key_bytes;
        ScannedKey key = scan_key(key_bytes, key_byte_count, !keyboard_usable() || nothing_more_fits);
        if (key.result == KeyScan::incomplete) {
            if (wait_for_terminal_input(sequence_rest_wait_ms)) {
                continue;
            }
            key = scan_key(key_bytes, key_byte_count, true);
        }
        if (key.result == KeyScan::press) {
            in_cut_sequence = nothing_more_fits && !key.is_character && key.length == key_byte_count;
            drop_key_bytes(key.length);
            if (key.is_character) {
                return key.code;
            }
            continue;
        }
        if (!keyboard_usable() || !wait_for_terminal_input(-1)) {
            return no_keyboard;
        }
    }
}

bool key_pending()
{
    gather_key_bytes();
    // Every press starts with a byte, and the bytes held always start at a press.
    return key_byte_count > 0;
}

void wait_for_key_press()
{
    while (!key_pending()) {
        if (!keyboard_usable() || !wait_for_terminal_input(-1)) {
            return;
        }
    }
}

void return_to_line_start()
{
    if (terminal >= 0) {
        write_all(terminal, "\r", 1);
    }
}
