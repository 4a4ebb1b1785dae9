// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flow/endings.h"
#include "link/device_link.h"
#include "tests/fakes/fakes.h"

namespace {

// One ending's expected behaviour. text is the exact console text, pauses is what the fake records
// as pauses, and exit_status is what the ending returns.
struct EndingCase {
    const char* name;
    int (*ending)();
    bool link_open;      // whether the run had the link open when it ended
    bool after_connect;  // the ending comes after the connect step: the claim is given up
    std::string text;
    std::vector<std::uint32_t> pauses;
    bool waits_for_key;
    int exit_status;
};

TEST(Endings, EachEndingShowsItsTextClosesTheLinkPausesOrWaitsAndGivesItsStatus)
{
    // The two exchange failure rows differ only in link_open. They check that close is recorded
    // only for an open link, while the claim is still released.
    const EndingCase cases[] = {
        {.name = "file missing",
         .ending = file_missing_ending,
         .link_open = false,
         .after_connect = false,
         .text = "Update-file not found.",
         .pauses = {1000},
         .waits_for_key = false,
         .exit_status = 0},
        {.name = "file damaged",
         .ending = file_damaged_ending,
         .link_open = false,
         .after_connect = false,
         .text = "Hex-file error.",
         .pauses = {1000},
         .waits_for_key = false,
         .exit_status = 0},
        {.name = "declined",
         .ending = declined_ending,
         .link_open = true,
         .after_connect = true,
         .text = "N \nExit.",
         .pauses = {1000},
         .waits_for_key = false,
         .exit_status = 0},
        {.name = "aborted",
         .ending = aborted_ending,
         .link_open = true,
         .after_connect = true,
         .text = "\nFirmware update terminated by user.",
         .pauses = {1000},
         .waits_for_key = false,
         .exit_status = 0},
        {.name = "exchange failure",
         .ending = exchange_failure_ending,
         .link_open = true,
         .after_connect = true,
         .text = "\nData exchange error.\nPress any key to exit.",
         .pauses = {},
         .waits_for_key = true,
         .exit_status = 0},
        {.name = "exchange failure, no link",
         .ending = exchange_failure_ending,
         .link_open = false,
         .after_connect = true,
         .text = "\nData exchange error.\nPress any key to exit.",
         .pauses = {},
         .waits_for_key = true,
         .exit_status = 0},
        {.name = "success",
         .ending = success_ending,
         .link_open = true,
         .after_connect = true,
         .text = "\nFirmWare update OK.\nPress any key to exit.",
         .pauses = {},
         .waits_for_key = true,
         .exit_status = 1},
    };
    for (const EndingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a fresh clock, console, bridge and link; otherwise the close and
        // release counts and the elapsed time would add up across cases.
        fake::reset();
        reset_device_link();
        if (c.link_open) {
            // The fake bridge opens device index 0 only once; a failure here would leave the
            // ending nothing to close.
            ASSERT_EQ(open_link(), driver_ok);
        }
        // The key arrives at 5000 ms, after the 1000 ms pause. An ending that only pauses finishes
        // before the key, and one that waits finishes exactly when it arrives.
        fake::press_key(5000, 'q');
        // Only the success ending gives 1; every other ending gives 0.
        EXPECT_EQ(c.ending(), c.exit_status);
        EXPECT_EQ(fake::console_text(), c.text);
        EXPECT_EQ(fake::pauses(), c.pauses);
        // The key wait ends when the key comes, and leaves it unread; no other ending looks.
        EXPECT_EQ(fake::elapsed(), c.waits_for_key ? 5000u : 1000u);
        EXPECT_EQ(fake::keys_left(), 1u);
        EXPECT_EQ(fake::calls_of("close").size(), c.link_open ? 1u : 0u);
        EXPECT_FALSE(device_link.open);
        // The claim on the bridge outlasts the close until the ending gives it up, last.
        EXPECT_EQ(fake::calls_of("release").size(), c.after_connect ? 1u : 0u);
        if (c.after_connect) {
            EXPECT_EQ(fake::calls().back().op, "release");
        }
        // No ending sends anything to the device.
        EXPECT_TRUE(fake::calls_of("write").empty());
    }
}

}  // namespace
