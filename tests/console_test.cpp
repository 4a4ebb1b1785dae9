// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "flow/console.h"
#include "tests/fakes/fakes.h"

namespace {

struct Formatted {
    const char* format;
    int value;
    const char* shown;
};

TEST(PrintText, WritesTheFormatWithItsValue)
{
    const Formatted cases[] = {
        {"Load: %d %", 0, "Load: 0 %"},
        {"Load: %d %", 5, "Load: 5 %"},
        {"Load: %d %", 37, "Load: 37 %"},
        {"Load: %d %", 99, "Load: 99 %"},
        {"%d.", 255, "255."},
        {"%d\n", 50, "50\n"},
        {"%d\n", 0, "0\n"},
        {"%d", -12, "-12"},
        {"100%% %d", 3, "100% 3"},
    };
    for (const Formatted& c : cases) {
        fake::reset();
        print_text(c.format, c.value);
        EXPECT_EQ(fake::console_text(), c.shown) << c.format << " with " << c.value;
    }
}

TEST(PrintText, TextsWithoutValuesAreWrittenAsTheyStand)
{
    fake::reset();
    print_text("Update program start. \n");
    print_text("Do you want to continue (Y or N)? ");
    EXPECT_EQ(fake::console_text(), "Update program start. \nDo you want to continue (Y or N)? ");
}

TEST(PrintText, OverlongTextIsCutNotOverrun)
{
    fake::reset();
    const std::string format = std::string(1000, 'x') + "%d";
    print_text(format.c_str(), 7);
    EXPECT_EQ(fake::console_text(), std::string(256, 'x'));
}

}  // namespace
