// SPDX-License-Identifier: MIT
#include "link/polling.h"

#include "link/deadline.h"
#include "link/device_link.h"

namespace {

// Repeats one driver call until it alone moves at least k bytes, or the deadline is reached
// after a call.
template <typename DriverCall>
bool poll_until_moved(DriverCall call, std::uint32_t k)
{
    for (;;) {
        std::uint32_t moved = 0;
        (void)call(&moved);
        if (deadline_reached()) {
            return false;
        }
        if (moved >= k) {
            return true;
        }
    }
}

}  // namespace

bool poll_read(std::uint8_t* buffer, std::uint32_t n, std::uint32_t k)
{
    return poll_until_moved([=](std::uint32_t* received) { return link_read(buffer, n, received); }, k);
}

bool poll_write(const std::uint8_t* data, std::uint32_t n, std::uint32_t k)
{
    return poll_until_moved([=](std::uint32_t* written) { return link_write(data, n, written); }, k);
}
