// SPDX-License-Identifier: MIT
// Which line is the bridge, over a fake /dev and sysfs tree built for each case.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "link/bridge_search_linux.h"

namespace {

namespace fs = std::filesystem;

// How sysfs shows a line: not at all, without a driver, with a driver link to a driver of
// this name, or with a link to a driver directory that is not there.
struct Line {
    const char* name;
    enum { unknown, no_driver, driver, dangling } sysfs;
    const char* driver_name = "";
};

struct SearchCase {
    const char* name;
    std::vector<Line> lines;
    std::vector<std::string> found;  // the lines for index 0, 1, ...; none beyond
};

const SearchCase cases[] = {
    {"another_driver_first", {{"ttyUSB0", Line::driver, "cp210x"}, {"ttyUSB1", Line::driver, "ftdi_sio"}},
     {"ttyUSB1"}},
    {"bridge_driver_first", {{"ttyUSB0", Line::driver, "ftdi_sio"}, {"ttyUSB1", Line::driver, "ch341"}}, {"ttyUSB0"}},
    {"no_sysfs_entry_counts", {{"ttyUSB0", Line::unknown}, {"ttyUSB1", Line::driver, "ftdi_sio"}},
     {"ttyUSB0", "ttyUSB1"}},
    {"broken_driver_link_counts", {{"ttyUSB0", Line::dangling, "pl2303"}, {"ttyUSB1", Line::driver, "cp210x"}},
     {"ttyUSB0"}},
    {"line_without_driver_counts", {{"ttyUSB0", Line::no_driver}}, {"ttyUSB0"}},
    {"two_bridges_the_lower_number_first",
     {{"ttyUSB3", Line::driver, "ftdi_sio"},
      {"ttyUSB0", Line::driver, "generic"},
      {"ttyUSB1", Line::driver, "ftdi_sio"}},
     {"ttyUSB1", "ttyUSB3"}},
    {"ttyUSB10_after_ttyUSB2",
     {{"ttyUSB10", Line::driver, "ftdi_sio"},
      {"ttyUSB2", Line::driver, "ftdi_sio"},
      {"ttyUSB1", Line::driver, "spcp8x5"}},
     {"ttyUSB2", "ttyUSB10"}},
    {"only_other_adapters", {{"ttyUSB0", Line::driver, "ch341"}, {"ttyUSB1", Line::driver, "generic"}}, {}},
    // A driver whose name merely begins or ends like the bridge's is another driver.
    {"names_close_to_the_bridge_driver",
     {{"ttyUSB0", Line::driver, "ftdi_sio2"},
      {"ttyUSB1", Line::driver, "xftdi_sio"},
      {"ttyUSB2", Line::driver, "ftdi"}},
     {}},
};

void PrintTo(const SearchCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string scratch_tree()
{
    char directory[] = "/tmp/veltrik-bridges-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        std::abort();
    }
    return directory;
}

// The tree as the kernel lays it out: the device node, and under the sysfs root
// class/tty/<line>/device/driver, a link to bus/usb-serial/drivers/<driver>.
void make_line(const std::string& root, const Line& line)
{
    std::ofstream(root + "/dev/" + line.name).put('\0');
    if (line.sysfs == Line::unknown) {
        return;
    }
    const std::string device = root + "/sys/class/tty/" + line.name + "/device";
    fs::create_directories(device);
    if (line.sysfs == Line::no_driver) {
        return;
    }
    const std::string drivers = root + "/sys/bus/usb-serial/drivers/";
    if (line.sysfs == Line::driver) {
        fs::create_directories(drivers + line.driver_name);
    }
    fs::create_symlink(std::string("../../../../bus/usb-serial/drivers/") + line.driver_name, device + "/driver");
}

class BridgeSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(BridgeSearch, FindsTheBridgeLinesInNumericOrder)
{
    const SearchCase& c = GetParam();
    const std::string root = scratch_tree();
    fs::create_directories(root + "/dev");
    fs::create_directories(root + "/sys/class/tty");
    for (const Line& line : c.lines) {
        make_line(root, line);
    }
    const std::string devices = root + "/dev";
    const std::string sysfs = root + "/sys";
    const BridgeRoots roots{devices.c_str(), sysfs.c_str()};
    char path[512];
    for (std::uint32_t index = 0; index <= c.found.size(); ++index) {
        SCOPED_TRACE(index);
        const bool found = find_bridge_device(roots, index, path, sizeof path);
        if (index < c.found.size()) {
            ASSERT_TRUE(found);
            EXPECT_EQ(std::string(path), devices + "/" + c.found[index]);
        } else {
            EXPECT_FALSE(found) << "also found " << path;
        }
    }
    fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeSearch, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<SearchCase>& param) { return std::string(param.param.name); });

TEST(BridgeSearchNames, OnlyTtyUsbWithDigitsCountsAndThePathMustFit)
{
    const std::string root = scratch_tree();
    const BridgeRoots roots{root.c_str(), "/nonexistent-sysfs"};
    char path[256];
    EXPECT_FALSE(find_bridge_device(roots, 0, path, sizeof path)) << "no device at all";
    EXPECT_FALSE(find_bridge_device(BridgeRoots{"/nonexistent-directory", "/sys"}, 0, path, sizeof path));

    for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyUSB", "ttyUSBx", "ttyUSB3a", "ttyACM0", "ttyS0", "xttyUSB1"}) {
        std::ofstream(root + "/" + name).put('\0');
    }
    ASSERT_EQ(symlink("/dev/null", (root + "/ttyUSB7").c_str()), 0);
    ASSERT_TRUE(find_bridge_device(roots, 0, path, sizeof path));
    EXPECT_EQ(std::string(path), root + "/ttyUSB2");
    ASSERT_TRUE(find_bridge_device(roots, 1, path, sizeof path));
    EXPECT_EQ(std::string(path), root + "/ttyUSB7") << "a symlink counts like a device";
    ASSERT_TRUE(find_bridge_device(roots, 2, path, sizeof path));
    EXPECT_EQ(std::string(path), root + "/ttyUSB10");
    EXPECT_FALSE(find_bridge_device(roots, 3, path, sizeof path));
    char small[8];
    EXPECT_FALSE(find_bridge_device(roots, 0, small, sizeof small)) << "a path that does not fit";
    fs::remove_all(root);
}

}  // namespace
