// SPDX-License-Identifier: MIT
#include "image/update_image.h"

#include <cstring>

#include "image/crc16.h"
#include "image/update_file.h"

UpdateImage update_image;

bool load_update_file()
{
    if (!open_update_file(update_file_name)) {
        return false;
    }
    // A file larger than image_capacity loads only its first image_capacity bytes, and a read
    // error keeps the bytes that came before it.
    update_image.length = read_update_file(update_image.data, image_capacity);
    return true;
}

bool check_update_image()
{
    if (update_image.length < image_trailer_size) {
        return false;
    }
    // The CRC covers the payload and both version bytes, that is, everything except the stored
    // check value.
    const std::uint16_t computed = image_crc16(update_image.data, update_image.length - 2, image_crc_seed);
    if (computed != stored_check_value(update_image)) {
        return false;
    }
    close_update_file();
    return true;
}

void reset_update_image()
{
    close_update_file();
    // Only the loaded bytes need clearing, because bytes past length are already zero; this keeps
    // the zero-fill rule of UpdateImage.
    std::memset(update_image.data, 0, update_image.length);
    update_image.length = 0;
}

std::uint32_t payload_length(const UpdateImage& image)
{
    return image.length - image_trailer_size;
}

FirmwareVersion new_version(const UpdateImage& image)
{
    return FirmwareVersion{image.data[image.length - 4], image.data[image.length - 3]};
}

std::uint16_t stored_check_value(const UpdateImage& image)
{
    // The high byte comes first: trailer bytes 0x12 0x34 give 0x1234.
    return static_cast<std::uint16_t>(image.data[image.length - 2] * 256u + image.data[image.length - 1]);
}
