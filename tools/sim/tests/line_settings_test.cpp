/*
 * Checks how describe_line_settings words a line as raw or not. A parameterised suite puts one
 * c_oflag value on a raw 115200-baud termios and expects the text its case names. A second test
 * adds one input translation or echo at 1500000 baud and expects "not raw".
 */
#include <gtest/gtest.h>
#include <termios.h>

#include <string>

#include "tools/sim/line_settings.h"

namespace {

// cfmakeraw on a zeroed termios gives 8N1 with no flow control or translation, so only the flag a
// test changes can alter the text. The speeds are set separately because cfmakeraw leaves them
// alone.
termios raw_at(speed_t speed)
{
    termios settings{};
    cfmakeraw(&settings);
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    return settings;
}

struct OutputCase {
    const char* name;
    tcflag_t oflag;
    bool raw;
};

// Output processing counts as raw unless one of its translations would change a byte.
const OutputCase output_cases[] = {
    {"off", 0, true},
    {"on_without_translations", OPOST, true},
    {"newline_to_cr_lf", OPOST | ONLCR, false},
    {"cr_to_newline", OPOST | OCRNL, false},
    {"upper_case", OPOST | OLCUC, false},
    {"tabs_to_spaces", OPOST | XTABS, false},
    {"newline_to_cr_lf_while_off", ONLCR, true},
};

class OutputProcessing : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputProcessing, IsRawOnlyWhenNoByteChanges)
{
    termios settings = raw_at(B115200);
    settings.c_oflag = GetParam().oflag;
    const std::string expected = GetParam().raw ? "115200 baud, 8N1, raw, no flow control"
                                                : "115200 baud, 8N1, not raw, no flow control";
    EXPECT_EQ(describe_line_settings(settings), expected);
}

// Each case name becomes the test's suffix, for example ".../upper_case".
INSTANTIATE_TEST_SUITE_P(Cases, OutputProcessing, testing::ValuesIn(output_cases),
                         [](const testing::TestParamInfo<OutputCase>& param) { return std::string(param.param.name); });

TEST(LineSettings, InputTranslationOrEchoIsNotRaw)
{
    termios crlf = raw_at(B1500000);
    crlf.c_iflag |= ICRNL;
    EXPECT_EQ(describe_line_settings(crlf), "1500000 baud, 8N1, not raw, no flow control");
    termios echo = raw_at(B1500000);
    echo.c_lflag |= ECHO;
    EXPECT_EQ(describe_line_settings(echo), "1500000 baud, 8N1, not raw, no flow control");
}

}  // namespace
