// SPDX-License-Identifier: MIT
#include "tools/fwu/file_facts.h"

#include "image/crc16.h"
#include "image/update_image.h"
#include "link/device_link.h"
#include "protocol/frames.h"

// Ties the header's written-out exchange size to block_size: twice the block plus the verdict and
// status bytes.
static_assert(block_exchange_bytes == 2 * block_size + 2);

UpdateFileFacts inspect_update_file(const std::uint8_t* loaded, std::uint32_t loaded_length)
{
    UpdateFileFacts facts{};
    facts.loaded_length = loaded_length;
    facts.has_trailer = loaded_length >= image_trailer_size;
    if (!facts.has_trailer) {
        return facts;
    }
    const std::uint32_t payload = loaded_length - image_trailer_size;
    facts.payload_length = payload;
    facts.version = FirmwareVersion{loaded[payload], loaded[payload + 1]};
    facts.stored_check = static_cast<std::uint16_t>(loaded[payload + 2] * 256u + loaded[payload + 3]);
    facts.computed_check = image_crc16(loaded, loaded_length - 2, image_crc_seed);

    // Blocks round up: a 1300-byte payload in 512-byte blocks gives 3, the last with 276 payload
    // bytes, 236 bytes of room, 4 trailer bytes and 232 zeros.
    facts.blocks = payload / block_size + (payload % block_size != 0 ? 1 : 0);
    if (facts.blocks > 0) {
        const std::uint32_t rest = payload - (facts.blocks - 1) * block_size;
        const std::uint32_t room = block_size - rest;
        // A payload that fills its last block exactly leaves no room, so no trailer byte is sent.
        const std::uint32_t trailer = room < image_trailer_size ? room : image_trailer_size;
        facts.last_block = LastBlock{rest, trailer, room - trailer};
    }
    const std::uint64_t bits = std::uint64_t{facts.blocks} * block_exchange_bytes * line_bits_per_byte;
    // Adding half the baud rate before dividing rounds to the nearest microsecond.
    facts.wire_time_us = (bits * 1'000'000 + bootloader_baud / 2) / bootloader_baud;
    return facts;
}

bool update_file_accepted(const UpdateFileFacts& facts)
{
    return facts.has_trailer && facts.stored_check == facts.computed_check;
}
