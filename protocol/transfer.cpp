// SPDX-License-Identifier: MIT
#include "protocol/transfer.h"

#include <cstring>

#include "flow/console.h"
#include "link/deadline.h"
#include "link/polling.h"
#include "protocol/frames.h"

namespace {

// Holds the device's echo of the last block sent, to be compared with that block.
std::uint8_t echo_buffer[block_size];
std::uint32_t block_offset;
// Counts refusals across the whole transfer, since it is never cleared on acceptance. Only
// reset_transfer sets it back to zero.
std::uint32_t failure_count;
std::uint8_t progress_figure;   // share of the payload before the block accepted last
std::uint8_t shown_percentage;  // the figure shown last; see reset_transfer

enum class Exchange { accepted, refused, failed };

// Arms a fresh deadline before each of the four steps. A step that cannot be sent or is not
// answered fails the transfer outright, while any status byte other than status_block_accepted is
// only a refusal.
Exchange exchange_block(const std::uint8_t* block)
{
    arm_reply_deadline();
    if (!poll_write(block, block_size, block_size)) {
        return Exchange::failed;
    }
    arm_reply_deadline();
    if (!poll_read(echo_buffer, block_size, block_size)) {
        return Exchange::failed;
    }
    arm_reply_deadline();
    // Tells the device whether its echo matched. A mismatch does not by itself refuse the block:
    // the status byte alone decides.
    const std::uint8_t verdict =
        std::memcmp(block, echo_buffer, block_size) == 0 ? verdict_echo_equal : verdict_echo_differs;
    if (!poll_write(&verdict, 1, 1)) {
        return Exchange::failed;
    }
    arm_reply_deadline();
    std::uint8_t status = 0;
    if (!poll_read(&status, 1, 1)) {
        return Exchange::failed;
    }
    return status == status_block_accepted ? Exchange::accepted : Exchange::refused;
}

void show_progress()
{
    if (progress_figure != shown_percentage) {
        return_to_line_start();
        print_text("Load: %d %", progress_figure);
    }
    shown_percentage = progress_figure;
}

}  // namespace

Outcome transfer_image(const UpdateImage& image)
{
    const std::uint32_t payload = payload_length(image);
    block_offset = 0;
    while (block_offset < payload) {
        const Exchange result = exchange_block(image.data + block_offset);
        if (result == Exchange::failed) {
            return Outcome::exchange_failure;
        }
        if (result == Exchange::refused) {
            ++failure_count;
            if (failure_count >= block_failure_limit) {
                return Outcome::exchange_failure;
            }
        } else {
            // Payload 60000 with block_offset 3072 gives 307200 / 60000 = 5, so "Load: 5 %"
            // appears. A refused block leaves the figure unchanged.
            progress_figure = static_cast<std::uint8_t>(block_offset * 100u / payload);
        }
        show_progress();
        // Checked after every exchange, refused ones too, so a key press ends the run at the next
        // block boundary.
        if (key_pending()) {
            return Outcome::aborted;
        }
        // The offset moves on only when the block is accepted, so a refused block is sent again
        // from the same offset.
        if (result == Exchange::accepted) {
            block_offset += block_size;
        }
    }
    return Outcome::next;
}

void reset_transfer()
{
    failure_count = 0;
    progress_figure = 0;
    shown_percentage = 1;  // differs from the first figure, so 0 is always shown
}
