// SPDX-License-Identifier: MIT
#include "bench/instant_platform.h"

#include <algorithm>
#include <cstring>

#include "flow/console.h"
#include "flow/timing.h"
#include "link/driver.h"

namespace {

// Canned replies that driver_write queues according to the length of the write it answers. Their
// bytes are handed back exactly as they stand.
constexpr std::uint8_t wake_answer[] = {0x5A, 0x5A, 0x64, 0x00, 0x71, 0x43};
constexpr std::uint8_t version_report[] = {1, 4, 2, 0};
constexpr std::uint8_t erase_replies[] = {0x0F, 0xF0};
constexpr std::uint8_t accepted[] = {0x80};

// In command mode, driver_write picks a reply by the length of the write. In block mode it echoes
// 512-byte writes and answers every other length with accepted.
enum class Expect { command, block };

// This starts as command. It turns to block after an 8-byte write or a call to
// instant_device_expect_blocks, and driver_open sets it back to command.
Expect expect = Expect::command;
// Holds one pending reply, at most 512 bytes, which is the size of a block echo. reply_taken
// counts how many of its reply_length bytes driver_read has already handed out.
std::uint8_t reply[512];
std::uint32_t reply_length;
std::uint32_t reply_taken;
std::uint32_t tick;
int handle;

// Replaces any reply not yet read in full, and restarts reading at its first byte.
void queue_reply(const std::uint8_t* bytes, std::uint32_t n)
{
    std::memcpy(reply, bytes, n);
    reply_length = n;
    reply_taken = 0;
}

}  // namespace

void instant_device_expect_blocks()
{
    expect = Expect::block;
}

void console_open() {}
void console_close() {}
void console_write(const char*, std::size_t) {}
int read_key()
{
    return 'y';
}
bool key_pending()
{
    return false;
}
void wait_for_key_press() {}
void return_to_line_start() {}

// Moves forward by one on every read, so a loop that waits for time always gets there. pause_ms
// adds to it without waiting: after pause_ms(1000), the next tick_ms returns 1001 more than the
// last one.
std::uint32_t tick_ms()
{
    return ++tick;
}

void pause_ms(std::uint32_t ms)
{
    tick += ms;
}

// Hands out the address of handle, which is never null. Going back to command mode makes each open
// answer by write length from the start.
DriverStatus driver_open(std::uint32_t, DriverHandle* h)
{
    *h = &handle;
    expect = Expect::command;
    return driver_ok;
}

DriverStatus driver_close(DriverHandle)
{
    return driver_ok;
}

void driver_release_claim() {}

DriverStatus driver_read(DriverHandle, std::uint8_t* buffer, std::uint32_t n, std::uint32_t* received)
{
    // Hands out what is left of the reply. A 6-byte reply read 4 at a time gives 4, then 2, then
    // 0, and every read still returns driver_ok.
    const std::uint32_t count = std::min(n, reply_length - reply_taken);
    std::memcpy(buffer, reply + reply_taken, count);
    reply_taken += count;
    *received = count;
    return driver_ok;
}

// Every write reports all n bytes as written. A command-mode write of any length other than 6, 4
// or 8 queues nothing, so any unread rest of the earlier reply stays in place.
DriverStatus driver_write(DriverHandle, const std::uint8_t* data, std::uint32_t n, std::uint32_t* written)
{
    *written = n;
    if (expect == Expect::block) {
        if (n == 512) {
            queue_reply(data, n);  // the echo
        } else {
            queue_reply(accepted, 1);
        }
    } else if (n == 6) {
        queue_reply(wake_answer, sizeof wake_answer);
    } else if (n == 4) {
        queue_reply(version_report, sizeof version_report);
    } else if (n == 8) {
        queue_reply(erase_replies, sizeof erase_replies);
        // From here on, every write is treated as a block until the next driver_open.
        expect = Expect::block;
    }
    return driver_ok;
}

DriverStatus driver_reset_device(DriverHandle)
{
    return driver_ok;
}
DriverStatus driver_set_baud_rate(DriverHandle, std::uint32_t)
{
    return driver_ok;
}
DriverStatus driver_set_data_characteristics(DriverHandle, std::uint8_t, std::uint8_t, std::uint8_t)
{
    return driver_ok;
}
DriverStatus driver_set_flow_control(DriverHandle, std::uint16_t, std::uint8_t, std::uint8_t)
{
    return driver_ok;
}
DriverStatus driver_set_special_characters(DriverHandle, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t)
{
    return driver_ok;
}
DriverStatus driver_set_timeouts(DriverHandle, std::uint32_t, std::uint32_t)
{
    return driver_ok;
}
DriverStatus driver_purge(DriverHandle, std::uint32_t)
{
    return driver_ok;
}
