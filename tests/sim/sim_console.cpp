// SPDX-License-Identifier: MIT
// The tests' console: text is captured, key presses come from a script with their times.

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

bool next_key_has_come()
{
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
}

}  // namespace sim

void console_open() {}
void console_close() {}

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
    if (sim::next_key < sim::keys.size()) {
        const std::uint64_t at = sim::keys[sim::next_key].at_ms;
        if (at > sim::elapsed()) {
            sim::advance(at - sim::elapsed());
        }
        return;
    }
    sim::missing_key = true;
}

void return_to_line_start()
{
    sim::text += '\r';
}
