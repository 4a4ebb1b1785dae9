// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "flow/console.h"
#include "tests/fakes/fakes.h"

namespace {

// One format, the int given to it, and the exact text the fake console must hold afterwards.
struct Formatted {
    const char* format;
    int value;
    const char* shown;
};

TEST(PrintText, WritesTheFormatWithItsValue)
{
    // Covers a trailing lone '%' that is written as it stands, a negative number, and "%%" that
    // collapses to one percent sign.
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
        // Cleared before each case, so the console holds only the text of that one call.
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

// With 255 letters and "123", the 258 characters are cut to 256, leaving only "1". For -12, only
// "-" fits, and 1000 letters leave room for nothing after them.
TEST(PrintText, OverlongTextIsCutNotOverrun)
{
    const struct {
        std::size_t letters;  // before the "%d"
        int value;
        std::string shown;  // behind the letters that fit
    } cases[] = {
        {1000, 7, ""},    // the text alone fills the 256 characters
        {255, 123, "1"},  // the number is cut
        {255, -12, "-"},  // only its sign fits
    };
    for (const auto& c : cases) {
        fake::reset();
        print_text((std::string(c.letters, 'x') + "%d").c_str(), c.value);
        // The expected text is all 'x' up to the 256-character limit, less whatever of the number
        // fits behind it.
        EXPECT_EQ(fake::console_text(), std::string(256 - c.shown.size(), 'x') + c.shown)
            << c.letters << " letters, then " << c.value;
    }
}

}  // namespace
