// SPDX-License-Identifier: MIT
#include "tools/fwu/version_argument.h"

#include <gtest/gtest.h>

namespace {

TEST(VersionArgument, AcceptsTwoNumbersFrom0To255)
{
    struct Case {
        const char* text;
        int major;
        int minor;
    };
    // Leading zeros are read as decimal and dropped: "2.07" is 2.7 and "001.010" is 1.10.
    const Case cases[] = {{"0.0", 0, 0}, {"2.7", 2, 7}, {"255.255", 255, 255}, {"2.07", 2, 7}, {"001.010", 1, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto version = parse_version_argument(c.text);
        ASSERT_TRUE(version.has_value());
        EXPECT_EQ(version->major, c.major);
        EXPECT_EQ(version->minor, c.minor);
    }
}

TEST(VersionArgument, RefusesAnythingElse)
{
    // The refused cases include empty parts, numbers over 255, a number too long for any integer,
    // signs, spaces, hex, commas and a second point.
    const char* cases[] = {"",    "1",    "1.",   ".1",   "256.0", "0.256", "1000.0", "99999999999.1", "1.2.3",
                           "1,2", "-1.0", "+1.0", " 1.0", "1.0 ",  "0x1.0", "a.b",    "1..2"};
    for (const char* text : cases) {
        EXPECT_FALSE(parse_version_argument(text).has_value()) << '"' << text << '"';
    }
}

}  // namespace
