// SPDX-License-Identifier: MIT
#include "image/read_in_pieces.h"

std::uint32_t read_in_pieces(ReadRequest request, std::uint8_t* into, std::uint32_t capacity, std::uint64_t size)
{
    std::uint32_t delivered = 0;
    while (delivered < capacity && delivered < size) {
        const std::uint32_t room = capacity - delivered;
        const std::int64_t got = request(into + delivered, room);
        if (got <= 0) {
            break;  // the end of the file, or a read error: the bytes so far are what was read
        }
        delivered += static_cast<std::uint64_t>(got) < room ? static_cast<std::uint32_t>(got) : room;
    }
    return delivered;
}
