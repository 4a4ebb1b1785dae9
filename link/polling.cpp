#include "link/polling.h"

#include "link/deadline.h"
#include "link/device_link.h"

bool poll_read(std::uint8_t* buffer, std::uint32_t n, std::uint32_t k)
{
    for (;;) {
        std::uint32_t received = 0;
        (void)link_read(buffer, n, &received);
        if (deadline_reached()) {
            return false;
        }
        if (received >= k) {
            return true;
        }
    }
}

bool poll_write(const std::uint8_t* data, std::uint32_t n, std::uint32_t k)
{
    for (;;) {
        std::uint32_t written = 0;
        (void)link_write(data, n, &written);
        if (deadline_reached()) {
            return false;
        }
        if (written >= k) {
            return true;
        }
    }
}
