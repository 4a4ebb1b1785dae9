// SPDX-License-Identifier: MIT
#pragma once

// Skips for lack of something that the project's set-up provides (root, a package). A
// developer's machine may lack it, and the test is then skipped; under CI (CI=true) the
// set-up has run, so there the lack is a failure.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool set_up_by_ci()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Ends the test as skipped, or under CI as failed; the reason is streamed after it:
//   SKIP_FOR_LACK_OF_SET_UP() << "needs root";
#define SKIP_FOR_LACK_OF_SET_UP()                                                                                   \
    return GTEST_MESSAGE_AT_(                                                                                       \
        __FILE__, __LINE__, set_up_by_ci() ? "Failed under CI (CI=true), where the set-up provides it" : "Skipped", \
        set_up_by_ci() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip)
