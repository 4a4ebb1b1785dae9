// SPDX-License-Identifier: MIT
#include "tools/doctor/usb_devices_linux.h"

#include <dirent.h>

#include <cstring>

#include "link/bridge_search_linux.h"
#include "tools/doctor/linux_files.h"
#include "tools/doctor/text.h"

namespace {

// The USB vendor ID of the bridge chip's maker, as sysfs shows it (idVendor).
constexpr char bridge_usb_vendor[] = "0403";

// Whether one of the device's interfaces (entries "<device>:<configuration>.<interface>")
// holds a ttyUSB<n>: a serial line belongs to the device.
bool has_serial_line(const char* device_path, const char* device_name)
{
    DIR* device = opendir(device_path);
    if (device == nullptr) {
        return false;
    }
    const std::size_t name_length = std::strlen(device_name);
    bool found = false;
    // The loop ends at the first interface found holding a ttyUSB entry.
    for (const dirent* entry = readdir(device); entry != nullptr && !found; entry = readdir(device)) {
        // Interfaces of this device are named after it and then a colon; checking that byte keeps
        // device 1-1 from taking interface 1-10:1.0 of device 1-10.
        if (std::strncmp(entry->d_name, device_name, name_length) != 0 || entry->d_name[name_length] != ':') {
            continue;
        }
        char interface_path[1024];
        // A path too long for the buffer is skipped like an interface that cannot be opened.
        DIR* interface = format_path(interface_path, sizeof interface_path, "%s/%s", device_path, entry->d_name)
                             ? opendir(interface_path)
                             : nullptr;
        if (interface == nullptr) {
            continue;
        }
        for (const dirent* inner = readdir(interface); inner != nullptr && !found; inner = readdir(interface)) {
            found = std::strncmp(inner->d_name, "ttyUSB", 6) == 0;
        }
        closedir(interface);
    }
    closedir(device);
    return found;
}

}  // namespace

// Lists the USB devices under sysfs, keeps those whose idVendor equals the bridge maker's ID and
// that show no ttyUSB under any interface, prints a row for each and counts them; when the device
// list cannot be opened the count is zero.
std::size_t report_bridges_without_line(const char* sysfs, std::FILE* out)
{
    char devices_path[512];
    DIR* devices =
        format_path(devices_path, sizeof devices_path, "%s/bus/usb/devices", sysfs) ? opendir(devices_path) : nullptr;
    if (devices == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    for (const dirent* entry = readdir(devices); entry != nullptr; entry = readdir(devices)) {
        // A leading dot covers the . and .. entries.
        if (entry->d_name[0] == '.' || std::strchr(entry->d_name, ':') != nullptr) {
            continue;  // interfaces are listed beside the devices
        }
        char device_path[1024];
        char path[1024];
        char vendor[16];
        // Any failing step skips the device: a path that does not fit, an unreadable or different
        // idVendor, or a serial line already present.
        if (!format_path(device_path, sizeof device_path, "%s/%s", devices_path, entry->d_name) ||
            !format_path(path, sizeof path, "%s/idVendor", device_path) ||
            !read_small_file(path, vendor, sizeof vendor) || std::strcmp(vendor, bridge_usb_vendor) != 0 ||
            has_serial_line(device_path, entry->d_name)) {
            continue;
        }
        // Product ID and name start as "?" and empty; the name and its quotes are printed only
        // when it is not empty.
        char product_id[16] = "?";
        char product[128] = "";
        if (format_path(path, sizeof path, "%s/idProduct", device_path)) {
            read_small_file(path, product_id, sizeof product_id);
        }
        if (format_path(path, sizeof path, "%s/product", device_path)) {
            read_small_file(path, product, sizeof product);
        }
        // The driver name is printed twice: as the driver that is not bound, and in the modprobe
        // command that loads it.
        std::fprintf(out,
                     "  USB device %s (%s:%s%s%s%s) of the bridge chip's maker is attached without a serial "
                     "line: %s is not bound to it (sudo modprobe %s)\n",
                     entry->d_name, vendor, product_id, product[0] != '\0' ? ", \"" : "", product,
                     product[0] != '\0' ? "\"" : "", bridge_kernel_driver, bridge_kernel_driver);
        ++count;
    }
    closedir(devices);
    return count;
}
