// SPDX-License-Identifier: MIT
#include "tools/sim/line_settings.h"

#include <cstdint>

namespace {

// Pairs a termios speed code with the baud rate it stands for, so a code read back with
// cfgetospeed can be printed as a number.
struct SpeedName {
    speed_t speed;
    std::uint32_t baud;
};

constexpr SpeedName speeds[] = {
    {B0, 0},
    {B1200, 1200},
    {B2400, 2400},
    {B4800, 4800},
    {B9600, 9600},
    {B19200, 19200},
    {B38400, 38400},
    {B57600, 57600},
    {B115200, 115200},
    {B230400, 230400},
    {B460800, 460800},
    {B921600, 921600},
    {B1000000, 1000000},
    {B1500000, 1500000},
    {B2000000, 2000000},
    {B3000000, 3000000},
};

// A linear search of speeds; a code missing from the table is shown as "speed code" and its raw
// value instead of failing.
std::string baud_of(speed_t speed)
{
    for (const SpeedName& known : speeds) {
        if (known.speed == speed) {
            return std::to_string(known.baud);
        }
    }
    return "speed code " + std::to_string(speed);
}

}  // namespace

std::string describe_line_settings(const termios& settings)
{
    // Output speed comes first; the input speed is added only when it differs, so a line with both
    // speeds equal reads simply "115200 baud, ...".
    std::string text = baud_of(cfgetospeed(&settings)) + " baud";
    if (cfgetispeed(&settings) != cfgetospeed(&settings)) {
        text += " (receiving at " + baud_of(cfgetispeed(&settings)) + ")";
    }

    const tcflag_t size = settings.c_cflag & CSIZE;
    text += ", ";
    // CS5 is the only size left after the three tests, so any other CSIZE value prints as 5.
    text += size == CS8 ? "8" : size == CS7 ? "7" : size == CS6 ? "6" : "5";
    text += (settings.c_cflag & PARENB) == 0 ? "N" : (settings.c_cflag & PARODD) != 0 ? "O" : "E";
    text += (settings.c_cflag & CSTOPB) != 0 ? "2" : "1";

    // Raw: nothing added, dropped or changed on the way in either direction.
    const bool raw = (settings.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN)) == 0 &&
                     (settings.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | BRKINT | PARMRK)) == 0 &&
                     (settings.c_oflag & OPOST) == 0;
    text += raw ? ", raw" : ", not raw";

    const bool rts_cts = (settings.c_cflag & CRTSCTS) != 0;
    // IXON and IXOFF also count against raw above, so XON/XOFF is always reported on a line that
    // is also called not raw; with both kinds set, both phrases appear, RTS/CTS first.
    const bool xon_xoff = (settings.c_iflag & (IXON | IXOFF)) != 0;
    if (!rts_cts && !xon_xoff) {
        text += ", no flow control";
    } else {
        text += rts_cts ? ", RTS/CTS flow control" : "";
        text += xon_xoff ? ", XON/XOFF flow control" : "";
    }
    return text;
}
