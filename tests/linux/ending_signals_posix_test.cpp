// SPDX-License-Identifier: MIT
// The signals that end the updater, caught and given back in this very process: only a signal
// left at its default is taken over (one started ignored, as under nohup, stays ignored, and a
// handler of the process's own stays), the give-backs run with every ending signal held back,
// and the release leaves each signal as it was found, ready to be caught again.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstddef>
#include <iterator>

#include "flow/ending_signals.h"

namespace {

constexpr int ending[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};

void own_handler(int /*signal_number*/) {}

using Handler = void (*)(int);

Handler handler_of(int signal_number)
{
    struct sigaction found {};
    sigaction(signal_number, nullptr, &found);
    return found.sa_handler;
}

void set_handler(int signal_number, Handler handler)
{
    struct sigaction wanted {};
    wanted.sa_handler = handler;
    sigaction(signal_number, &wanted, nullptr);
}

bool taken_over(int signal_number)
{
    const Handler h = handler_of(signal_number);
    return h != SIG_DFL && h != SIG_IGN && h != own_handler;
}

class EndingSignals : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (std::size_t i = 0; i < std::size(ending); ++i) {
            sigaction(ending[i], nullptr, &as_found_[i]);
        }
        // As a supervisor under nohup starts it, with a handler of its own on SIGINT.
        set_handler(SIGTERM, SIG_DFL);
        set_handler(SIGHUP, SIG_IGN);
        set_handler(SIGQUIT, SIG_DFL);
        set_handler(SIGINT, own_handler);
    }

    void TearDown() override
    {
        release_ending_signals();
        for (std::size_t i = 0; i < std::size(ending); ++i) {
            sigaction(ending[i], &as_found_[i], nullptr);
        }
    }

private:
    struct sigaction as_found_[std::size(ending)]{};
};

TEST_F(EndingSignals, OnlyTheSignalsAtTheirDefaultAreTakenOverAndTheReleaseLeavesEachAsFound)
{
    catch_ending_signals();
    EXPECT_TRUE(taken_over(SIGTERM));
    EXPECT_TRUE(taken_over(SIGQUIT));
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN) << "a signal started ignored is no longer ignored";
    EXPECT_EQ(handler_of(SIGINT), own_handler) << "the process's own handler was replaced";

    release_ending_signals();
    EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
    EXPECT_EQ(handler_of(SIGQUIT), SIG_DFL);
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
    EXPECT_EQ(handler_of(SIGINT), own_handler);

    catch_ending_signals();
    EXPECT_TRUE(taken_over(SIGTERM)) << "after a release the signals are not caught again";
    EXPECT_TRUE(taken_over(SIGQUIT));
}

TEST_F(EndingSignals, TheHandlerHoldsBackEveryEndingSignalAndLeavesTheDefaultInPlace)
{
    catch_ending_signals();
    for (const int signal_number : {SIGTERM, SIGQUIT}) {
        struct sigaction caught {};
        sigaction(signal_number, nullptr, &caught);
        EXPECT_NE(static_cast<unsigned>(caught.sa_flags) & SA_RESETHAND, 0u)
            << "the handler does not give the default back";
        for (const int other : ending) {
            EXPECT_EQ(sigismember(&caught.sa_mask, other), 1)
                << "signal " << other << " can interrupt the give-back of signal " << signal_number;
        }
    }
}

}  // namespace
