// SPDX-License-Identifier: MIT
#include "link/device_link.h"

DeviceLink device_link;

DriverStatus open_link()
{
    DriverHandle handle = nullptr;
    // Tries bridge 0 into a local handle; the stored handle and the open flag change only on
    // success, while last_status records the outcome either way.
    const DriverStatus status = driver_open(0, &handle);
    device_link.last_status = status;
    if (status == driver_ok) {
        device_link.handle = handle;
        device_link.open = true;
    }
    return status;
}

bool configure_link(std::uint32_t baud)
{
    const DriverHandle h = device_link.handle;
    // Stops at the first setting that fails, leaving the device partly configured; the timeouts
    // and purge that follow are best effort and never fail the call.
    if (driver_reset_device(h) != driver_ok) {
        return false;
    }
    if (driver_set_baud_rate(h, baud) != driver_ok) {
        return false;
    }
    if (driver_set_data_characteristics(h, driver_bits_8, driver_stop_bits_1, driver_parity_none) != driver_ok) {
        return false;
    }
    if (driver_set_flow_control(h, driver_flow_none, 0x00, 0x00) != driver_ok) {
        return false;
    }
    // Zero flags leave both the event and the error character disabled.
    if (driver_set_special_characters(h, 0x00, 0, 0x00, 0) != driver_ok) {
        return false;
    }
    (void)driver_set_timeouts(h, line_timeout_ms, line_timeout_ms);
    (void)driver_purge(h, driver_purge_rx | driver_purge_tx);
    return true;
}

void close_link()
{
    // Calling it again after a close does nothing; last_status is kept.
    if (!device_link.open) {
        return;
    }
    (void)driver_close(device_link.handle);
    device_link.handle = nullptr;
    device_link.open = false;
}

void release_link()
{
    // The close must come first, because the claim is given up only after the last close.
    close_link();
    driver_release_claim();
}

DriverStatus link_write(const std::uint8_t* data, std::uint32_t n, std::uint32_t* written)
{
    *written = 0;
    // A failure still reports through *written how many bytes moved before it.
    device_link.last_status = driver_write(device_link.handle, data, n, written);
    return device_link.last_status;
}

DriverStatus link_read(std::uint8_t* buffer, std::uint32_t n, std::uint32_t* received)
{
    *received = 0;
    device_link.last_status = driver_read(device_link.handle, buffer, n, received);
    return device_link.last_status;
}

void reset_device_link()
{
    // Also sets last_status back to driver_ok, unlike close_link, which keeps it.
    device_link = DeviceLink{nullptr, false, driver_ok};
}
