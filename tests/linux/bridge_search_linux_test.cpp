// SPDX-License-Identifier: MIT
// Which line is the bridge, over a fake /dev and sysfs tree built for each case.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "link/bridge_search_linux.h"

namespace {

namespace fs = std::filesystem;

// A node in /dev and what sysfs says of its device number: nothing at all (a pseudo-terminal),
// a device without a driver, a driver link to a driver of this name, a link to a driver
// directory that is not there, a link to a file of that name, a link to the driver's directory
// by the longest path that is read whole (255 characters) or by one a character longer, or a
// link of one character to a driver directory beside it. Or the node is no device at all (a
// plain file).
struct Line {
    const char* name;
    enum {
        unknown,
        no_driver,
        driver,
        dangling,
        driver_file,
        longest_driver_link,
        overlong_driver_link,
        driver_beside,
        not_a_device
    } sysfs;
    const char* driver_name = "";
};

// What sysfs shows under the kernel's own name of a line, /sys/class/tty/<name>: the
// search must not go by it, since the names in /dev need not be the kernel's.
struct KernelName {
    const char* name;
    const char* driver_name;
};

struct SearchCase {
    const char* name;
    std::vector<Line> lines;
    std::vector<std::string> found;  // the lines for index 0, 1, ...; none beyond
    std::vector<KernelName> kernel_names = {};
};

const SearchCase cases[] = {
    {"another_driver_first", {{"ttyUSB0", Line::driver, "cp210x"}, {"ttyUSB1", Line::driver, "ftdi_sio"}}, {"ttyUSB1"}},
    {"bridge_driver_first", {{"ttyUSB0", Line::driver, "ftdi_sio"}, {"ttyUSB1", Line::driver, "ch341"}}, {"ttyUSB0"}},
    {"no_sysfs_entry_counts",
     {{"ttyUSB0", Line::unknown}, {"ttyUSB1", Line::driver, "ftdi_sio"}},
     {"ttyUSB0", "ttyUSB1"}},
    {"broken_driver_link_counts",
     {{"ttyUSB0", Line::dangling, "pl2303"}, {"ttyUSB1", Line::driver, "cp210x"}},
     {"ttyUSB0"}},
    {"line_without_driver_counts", {{"ttyUSB0", Line::no_driver}}, {"ttyUSB0"}},
    // Only a link that leads to a directory, read whole, names a driver.
    {"driver_link_to_a_file_counts", {{"ttyUSB0", Line::driver_file, "cp210x"}}, {"ttyUSB0"}},
    {"overlong_driver_link_counts", {{"ttyUSB0", Line::overlong_driver_link, "cp210x"}}, {"ttyUSB0"}},
    {"longest_driver_link_is_read", {{"ttyUSB0", Line::longest_driver_link, "cp210x"}}, {}},
    {"driver_link_of_one_character_is_read", {{"ttyUSB0", Line::driver_beside, "x"}}, {}},
    {"node_that_is_no_device_counts",
     {{"ttyUSB0", Line::not_a_device}, {"ttyUSB1", Line::driver, "ch341"}},
     {"ttyUSB0"}},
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
    // A container given the host's ttyUSB1 as its ttyUSB0, with the host's sysfs: the node
    // carries the bridge's device number, while the kernel's ttyUSB0 is another adapter.
    {"bridge_numbers_under_another_adapters_name",
     {{"ttyUSB0", Line::driver, "ftdi_sio"}},
     {"ttyUSB0"},
     {{"ttyUSB0", "cp210x"}, {"ttyUSB1", "ftdi_sio"}}},
    // The reverse: another adapter's node under the name that the kernel gave the bridge.
    {"another_adapters_numbers_under_the_bridges_name",
     {{"ttyUSB0", Line::driver, "cp210x"}},
     {},
     {{"ttyUSB0", "ftdi_sio"}, {"ttyUSB1", "cp210x"}}},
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

// Character devices every system has, each with a device number of its own: the nodes of the
// fake /dev are symlinks to them, as the simulator's ttyUSB0 is a symlink to its line.
constexpr const char* real_devices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};

std::string device_number(const char* device)
{
    struct stat node {};
    if (stat(device, &node) != 0 || !S_ISCHR(node.st_mode)) {
        std::abort();
    }
    return std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));
}

// The kernel's layout for one line: its USB serial port under devices, with the link to its
// driver, and the tty below it with the link back to the port. Returns the tty's directory,
// relative to the sysfs root.
std::string make_sysfs_port(const std::string& sysfs, const std::string& port, const char* tty, bool with_driver,
                            const char* driver_name, bool driver_present)
{
    std::string tty_directory = "devices/" + port + "/tty/" + tty;
    fs::create_directories(sysfs + "/" + tty_directory);
    fs::create_directory_symlink("../../../" + port, sysfs + "/" + tty_directory + "/device");
    if (with_driver) {
        const std::string driver = std::string("bus/usb-serial/drivers/") + driver_name;
        if (driver_present) {
            fs::create_directories(sysfs + "/" + driver);
        }
        fs::create_directory_symlink("../../" + driver, sysfs + "/devices/" + port + "/driver");
    }
    return tty_directory;
}

// The fake /dev and sysfs of a case under root: each line's node a symlink to a device of its
// own (or a plain file), the line's sysfs entry found by that device's number under
// dev/char/MAJOR:MINOR, and the kernel's names under class/tty.
void make_tree(const std::string& root, const SearchCase& c)
{
    const std::string sysfs = root + "/sys";
    fs::create_directories(root + "/dev");
    fs::create_directories(sysfs + "/dev/char");
    fs::create_directories(sysfs + "/class/tty");
    std::size_t next_device = 0;
    for (const Line& line : c.lines) {
        const std::string node = root + "/dev/" + line.name;
        if (line.sysfs == Line::not_a_device) {
            std::ofstream(node).put('\0');
            continue;
        }
        const char* device = real_devices[next_device++];
        fs::create_symlink(device, node);
        if (line.sysfs == Line::unknown) {
            continue;
        }
        const std::string port = std::string("by-number-") + line.name;
        const bool linked_as_usual = line.sysfs == Line::driver || line.sysfs == Line::dangling;
        const std::string tty =
            make_sysfs_port(sysfs, port, line.name, linked_as_usual, line.driver_name, line.sysfs == Line::driver);
        const std::string driver = std::string("bus/usb-serial/drivers/") + line.driver_name;
        if (line.sysfs == Line::driver_file) {
            fs::create_directories(sysfs + "/bus/usb-serial/drivers");
            std::ofstream(sysfs + "/" + driver).put('\0');
            fs::create_symlink("../../" + driver, sysfs + "/devices/" + port + "/driver");
        } else if (line.sysfs == Line::longest_driver_link || line.sysfs == Line::overlong_driver_link) {
            fs::create_directories(sysfs + "/" + driver);
            const std::size_t length = line.sysfs == Line::longest_driver_link ? 255 : 256;
            std::string target = "../../" + driver;
            target.insert(6, length - target.size(), '/');
            fs::create_directory_symlink(target, sysfs + "/devices/" + port + "/driver");
        } else if (line.sysfs == Line::driver_beside) {
            fs::create_directories(sysfs + "/devices/" + port + "/" + line.driver_name);
            fs::create_directory_symlink(line.driver_name, sysfs + "/devices/" + port + "/driver");
        }
        fs::create_directory_symlink("../../" + tty, sysfs + "/dev/char/" + device_number(device));
    }
    for (const KernelName& kernel : c.kernel_names) {
        const std::string tty =
            make_sysfs_port(sysfs, std::string("kernel-") + kernel.name, kernel.name, true, kernel.driver_name, true);
        fs::create_directory_symlink("../../" + tty, sysfs + "/class/tty/" + kernel.name);
    }
}

int lowest_free_descriptor()
{
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(probe);
    return probe;
}

class BridgeSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(BridgeSearch, FindsTheBridgeLinesInNumericOrder)
{
    const SearchCase& c = GetParam();
    const std::string root = scratch_tree();
    make_tree(root, c);
    const std::string devices = root + "/dev";
    const std::string sysfs = root + "/sys";
    const BridgeRoots roots{devices.c_str(), sysfs.c_str(), nullptr};
    char path[512];
    const int lowest_free = lowest_free_descriptor();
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
    EXPECT_EQ(lowest_free_descriptor(), lowest_free) << "a search left its listing open";
    fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeSearch, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<SearchCase>& param) { return std::string(param.param.name); });

// What the search tells of each line, for whoever lists the lines: in the updater's order,
// each node's device number and the driver that sysfs names for it, and whether it is passed
// over. The listing stops when the visitor says so.
TEST(BridgeCandidates, EachLineWithItsDeviceNumberAndDriver)
{
    // A driver name longer than the candidate holds is cut to fit; one of a single letter is
    // a driver all the same.
    const std::string long_driver(70, 'd');
    const SearchCase c{"listing",
                       {{"ttyUSB10", Line::driver, "ftdi_sio"},
                        {"ttyUSB2", Line::driver, "cp210x"},
                        {"ttyUSB3", Line::not_a_device},
                        {"ttyUSB4", Line::unknown},
                        {"ttyUSB5", Line::driver, long_driver.c_str()},
                        {"ttyUSB6", Line::driver, "x"}},
                       {}};
    const std::string root = scratch_tree();
    make_tree(root, c);
    const std::string devices = root + "/dev";
    const std::string sysfs = root + "/sys";
    const BridgeRoots roots{devices.c_str(), sysfs.c_str(), nullptr};
    struct Listing {
        std::vector<BridgeCandidate> lines;
        std::size_t stop_after;
    };
    const auto visit = [](const BridgeCandidate& line, void* context) {
        auto* listing = static_cast<Listing*>(context);
        listing->lines.push_back(line);
        return listing->lines.size() < listing->stop_after;
    };

    Listing all{{}, 100};
    list_bridge_candidates(roots, visit, &all);
    ASSERT_EQ(all.lines.size(), 6u);
    // The nodes' devices in the order make_tree gave them out: ttyUSB10, ttyUSB2, ttyUSB4, ttyUSB5,
    // ttyUSB6.
    const struct {
        long number;
        bool is_character_device;
        std::string numbers;
        std::string driver;
        bool other_adapter;
    } wanted[] = {{2, true, device_number("/dev/zero"), "cp210x", true},
                  {3, false, "0:0", "", false},
                  {4, true, device_number("/dev/full"), "", false},
                  {5, true, device_number("/dev/random"), long_driver.substr(0, 63), true},
                  {6, true, device_number("/dev/urandom"), "x", true},
                  {10, true, device_number("/dev/null"), "ftdi_sio", false}};
    for (std::size_t i = 0; i < all.lines.size(); ++i) {
        const BridgeCandidate& line = all.lines[i];
        SCOPED_TRACE(line.path);
        EXPECT_EQ(line.number, wanted[i].number);
        EXPECT_EQ(std::string(line.path), devices + "/ttyUSB" + std::to_string(wanted[i].number));
        EXPECT_EQ(line.is_character_device, wanted[i].is_character_device);
        EXPECT_EQ(std::to_string(line.major) + ":" + std::to_string(line.minor), wanted[i].numbers);
        EXPECT_EQ(std::string(line.driver), wanted[i].driver);
        EXPECT_EQ(line.other_adapter, wanted[i].other_adapter);
    }

    Listing first_two{{}, 2};
    list_bridge_candidates(roots, visit, &first_two);
    EXPECT_EQ(first_two.lines.size(), 2u);
    fs::remove_all(root);
}

TEST(BridgeSearchNames, OnlyTtyUsbWithDigitsCountsAndThePathMustFit)
{
    const std::string root = scratch_tree();
    const BridgeRoots roots{root.c_str(), "/nonexistent-sysfs", nullptr};
    char path[256];
    EXPECT_FALSE(find_bridge_device(roots, 0, path, sizeof path)) << "no device at all";
    EXPECT_FALSE(find_bridge_device(BridgeRoots{"/nonexistent-directory", "/sys", nullptr}, 0, path, sizeof path));
    // Nor is a FIFO in the directory's place, which is not opened to wait for a writer.
    const std::string fifo = root + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
        _exit(find_bridge_device(BridgeRoots{fifo.c_str(), "/sys", nullptr}, 0, path, sizeof path) ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a FIFO as the devices directory was waited on";
    fs::remove(fifo);

    for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyUSB", "ttyUSBx", "ttyUSB3a", "ttyUSB03", "ttyACM0", "ttyS0",
                             "xttyUSB1", "ttyUSB999999", "ttyUSB1000000"}) {
        std::ofstream(root + "/" + name).put('\0');
    }
    ASSERT_EQ(symlink("/dev/null", (root + "/ttyUSB7").c_str()), 0);
    ASSERT_TRUE(find_bridge_device(roots, 0, path, sizeof path));
    EXPECT_EQ(std::string(path), root + "/ttyUSB2");
    ASSERT_TRUE(find_bridge_device(roots, 1, path, sizeof path));
    EXPECT_EQ(std::string(path), root + "/ttyUSB7") << "a symlink counts like a device";
    ASSERT_TRUE(find_bridge_device(roots, 2, path, sizeof path));
    EXPECT_EQ(std::string(path), root + "/ttyUSB10");
    ASSERT_TRUE(find_bridge_device(roots, 3, path, sizeof path));
    EXPECT_EQ(std::string(path), root + "/ttyUSB999999") << "a number of six digits counts";
    EXPECT_FALSE(find_bridge_device(roots, 4, path, sizeof path)) << "one of seven digits is passed over";
    // The path and its terminating zero must fit: one byte short is no path.
    const std::size_t fits = root.size() + std::strlen("/ttyUSB2") + 1;
    std::vector<char> exact(fits);
    EXPECT_TRUE(find_bridge_device(roots, 0, exact.data(), exact.size()));
    EXPECT_EQ(std::string(exact.data()), root + "/ttyUSB2");
    EXPECT_FALSE(find_bridge_device(roots, 0, exact.data(), exact.size() - 1)) << "a path that does not fit";

    // A node whose path takes 256 bytes, one more than a candidate holds, and one of 255.
    char wide[512];
    for (const std::size_t length : {255u, 256u}) {
        const std::string deep = root + "/" + std::string(length - std::strlen("/ttyUSB0") - root.size() - 1, 'd');
        fs::create_directory(deep);
        std::ofstream(deep + "/ttyUSB0").put('\0');
        EXPECT_EQ(find_bridge_device(BridgeRoots{deep.c_str(), "/nonexistent-sysfs", nullptr}, 0, wide, sizeof wide),
                  length < 256)
            << "a node whose path takes " << length << " characters";
    }
    fs::remove_all(root);
}

// A sysfs root so deep that the path of a line's driver link takes 512 characters: the path
// does not fit, and the line's driver is not read, not even by the path cut short, which here
// leads to another driver's link. One character less, and the driver is read.
TEST(BridgeSearchNames, ADriverLinkWhosePathDoesNotFitIsNotRead)
{
    const std::string top = scratch_tree();
    fs::create_directory(top + "/dev");
    fs::create_symlink("/dev/null", top + "/dev/ttyUSB0");
    const std::string devices = top + "/dev";
    const std::string around = "/sys/dev/char/" + device_number("/dev/null") + "/device/driver";
    for (const std::size_t length : {511u, 512u}) {
        std::string root = top + "/" + std::to_string(length);
        while (length - around.size() - root.size() > 202) {
            root += "/" + std::string(200, 'p');
        }
        root += "/" + std::string(length - around.size() - root.size() - 1, 'p');
        const SearchCase c{"deep", {{"ttyUSB0", Line::driver, "cp210x"}}, {}};
        make_tree(root, c);
        const std::string port = root + "/sys/devices/by-number-ttyUSB0";
        fs::create_directories(root + "/sys/bus/usb-serial/drivers/ch341");
        fs::create_directory_symlink("../../bus/usb-serial/drivers/ch341", port + "/drive");
        ASSERT_EQ((root + around).size(), length);
        ASSERT_TRUE(fs::is_directory(root + around));
        const std::string sysfs = root + "/sys";
        char path[256];
        EXPECT_EQ(find_bridge_device(BridgeRoots{devices.c_str(), sysfs.c_str(), nullptr}, 0, path, sizeof path),
                  length == 512)
            << "a driver link whose path takes " << length << " characters";
    }
    fs::remove_all(top);
}

// A machine with more USB serial lines than the search looks at: the first 256 found count.
TEST(BridgeSearchNames, AtMost256LinesAreLookedAt)
{
    const std::string root = scratch_tree();
    const BridgeRoots roots{root.c_str(), "/nonexistent-sysfs", nullptr};
    for (int n = 0; n <= 256; ++n) {
        std::ofstream(root + "/ttyUSB" + std::to_string(n)).put('\0');
    }
    char path[256];
    EXPECT_TRUE(find_bridge_device(roots, 255, path, sizeof path));
    EXPECT_FALSE(find_bridge_device(roots, 256, path, sizeof path));
    fs::remove_all(root);
}

}  // namespace
