// SPDX-License-Identifier: MIT
// Signals from outside on Linux: one handler for all of them runs the give-backs, then lets
// the signal take its course.

#include "flow/ending_signals.h"

#include <atomic>
#include <csignal>
#include <cstddef>

namespace {

// SIGINT comes only from outside while the updater's console is taken over, since Ctrl+C is
// a key then.
constexpr int ending_signals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};
constexpr std::size_t ending_signal_count = sizeof ending_signals / sizeof ending_signals[0];
struct sigaction ending_signals_found[ending_signal_count];
bool ending_signals_caught = false;

GiveBack give_backs[4];
// How many of give_backs are in place; raised only after the one it adds is.
std::atomic<std::size_t> give_back_count{0};

void give_back_and_end(int signal_number)
{
    for (std::size_t i = give_back_count.load(); i > 0; --i) {
        give_backs[i - 1]();
    }
    // The handler was installed with SA_RESETHAND: the default action is back, and the signal,
    // blocked while the handler runs, takes effect as the handler returns.
    raise(signal_number);
}

}  // namespace

void catch_ending_signals()
{
    if (ending_signals_caught) {
        return;
    }
    for (std::size_t i = 0; i < ending_signal_count; ++i) {
        sigaction(ending_signals[i], nullptr, &ending_signals_found[i]);
        if (ending_signals_found[i].sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction catching {};
        catching.sa_handler = give_back_and_end;
        sigfillset(&catching.sa_mask);  // one give-back at a time, whichever signal comes
        catching.sa_flags = static_cast<int>(SA_RESETHAND);
        sigaction(ending_signals[i], &catching, nullptr);
    }
    ending_signals_caught = true;
}

void give_back_on_ending_signal(GiveBack give_back)
{
    const std::size_t count = give_back_count.load();
    for (std::size_t i = 0; i < count; ++i) {
        if (give_backs[i] == give_back) {
            return;
        }
    }
    if (count < sizeof give_backs / sizeof give_backs[0]) {
        give_backs[count] = give_back;
        give_back_count.store(count + 1);
    }
}

void release_ending_signals()
{
    if (!ending_signals_caught) {
        return;
    }
    for (std::size_t i = 0; i < ending_signal_count; ++i) {
        sigaction(ending_signals[i], &ending_signals_found[i], nullptr);
    }
    ending_signals_caught = false;
}
