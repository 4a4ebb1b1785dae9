// SPDX-License-Identifier: MIT
// The tests' console: text is captured, key presses come from a script with their times.
// A run starts with the console taken over, as the program opens it before the run; Ctrl+C is
// a key only while it is.

#include <cstddef>
#include <string>
#include <vector>

#include "flow/console.h"
#include "tests/fakes/fake_state.h"
#include "tests/fakes/fakes.h"

namespace fake {
namespace {

struct ScriptedKey {
    std::uint64_t at_ms;
    int code;
};

std::string text;
std::vector<ScriptedKey> keys;
std::size_t next_key = 0;
bool missing_key = false;
bool taken_over = true;
bool ctrl_c_was_signal = false;

// Ctrl+C presses that have come while the console is not taken over are signals, gone from
// the queue.
void turn_ctrl_c_into_signals()
{
    while (!taken_over && next_key < keys.size() && keys[next_key].at_ms <= elapsed() &&
           keys[next_key].code == ctrl_c) {
        ctrl_c_was_signal = true;
        ++next_key;
    }
}

bool next_key_has_come()
{
    turn_ctrl_c_into_signals();
    return next_key < keys.size() && keys[next_key].at_ms <= elapsed();
}

}  // namespace

void press_key(std::uint64_t at_ms, int code)
{
    keys.push_back(ScriptedKey{at_ms, code});
}

const std::string& console_text()
{
    return text;
}

std::size_t keys_left()
{
    return keys.size() - next_key;
}

std::vector<int> unread_keys()
{
    std::vector<int> codes;
    for (std::size_t i = next_key; i < keys.size(); ++i) {
        codes.push_back(keys[i].code);
    }
    return codes;
}

bool interrupted()
{
    return ctrl_c_was_signal;
}

bool waited_for_missing_key()
{
    return missing_key;
}

void reset_console()
{
    text.clear();
    keys.clear();
    next_key = 0;
    missing_key = false;
    taken_over = true;
    ctrl_c_was_signal = false;
}

}  // namespace fake

void console_open()
{
    fake::taken_over = true;
}

void console_close()
{
    fake::taken_over = false;
}

void console_write(const char* text, std::size_t length)
{
    fake::text.append(text, length);
}

int read_key()
{
    while (fake::next_key < fake::keys.size()) {
        const fake::ScriptedKey key = fake::keys[fake::next_key++];
        if (key.at_ms > fake::elapsed()) {
            fake::advance(key.at_ms - fake::elapsed());
        }
        if (key.code == fake::ctrl_c && !fake::taken_over) {
            fake::ctrl_c_was_signal = true;
            continue;
        }
        if (key.code != fake::function_key) {
            return key.code;
        }
    }
    fake::missing_key = true;
    return no_keyboard;
}

bool key_pending()
{
    return fake::next_key_has_come();
}

void wait_for_key_press()
{
    while (fake::next_key < fake::keys.size()) {
        const std::uint64_t at = fake::keys[fake::next_key].at_ms;
        if (at > fake::elapsed()) {
            fake::advance(at - fake::elapsed());
        }
        if (fake::next_key_has_come()) {
            return;
        }
    }
    fake::missing_key = true;
}

void return_to_line_start()
{
    fake::text += '\r';
}
