// SPDX-License-Identifier: MIT
// The tests' console: text is captured, key presses come from a script with their times.
// A run starts with the console taken over, as the program opens it before the run; Ctrl+C is
// a key only while it is.

#include <cstddef>
#include <string>
#include <vector>

#include "flow/console.h"
#include "tests/sim/sim.h"
#include "tests/sim/sim_state.h"

namespace sim {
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

}  // namespace sim

void console_open()
{
    sim::taken_over = true;
}

void console_close()
{
    sim::taken_over = false;
}

void console_write(const char* text, std::size_t length)
{
    sim::text.append(text, length);
}

int read_key()
{
    while (sim::next_key < sim::keys.size()) {
        const sim::ScriptedKey key = sim::keys[sim::next_key++];
        if (key.at_ms > sim::elapsed()) {
            sim::advance(key.at_ms - sim::elapsed());
        }
        if (key.code == sim::ctrl_c && !sim::taken_over) {
            sim::ctrl_c_was_signal = true;
            continue;
        }
        if (key.code != sim::function_key) {
            return key.code;
        }
    }
    sim::missing_key = true;
    return no_keyboard;
}

bool key_pending()
{
    return sim::next_key_has_come();
}

void wait_for_key_press()
{
    while (sim::next_key < sim::keys.size()) {
        const std::uint64_t at = sim::keys[sim::next_key].at_ms;
        if (at > sim::elapsed()) {
            sim::advance(at - sim::elapsed());
        }
        if (sim::next_key_has_come()) {
            return;
        }
    }
    sim::missing_key = true;
}

void return_to_line_start()
{
    sim::text += '\r';
}
