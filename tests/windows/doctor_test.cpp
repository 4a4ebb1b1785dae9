// SPDX-License-Identifier: MIT
// veltrik-doctor.exe as an operator runs it beside the updater: it loads the bridge driver
// library as the updater does (the stand-in FTD2XX.DLL), lists its devices without opening
// any, and its verdict names device 0 and its state.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/update_files.h"
#include "tests/windows/console_run.h"

namespace fs = std::filesystem;

namespace {

const std::string doctor_program = windows_path(VELTRIK_DOCTOR_PATH);
const std::string stand_in_library = windows_path(STAND_IN_LIBRARY_PATH);
const std::string stand_in_library_without_list = windows_path(STAND_IN_LIBRARY_WITHOUT_LATENCY_TIMER_PATH);

enum class Library { beside_program, without_device_list_beside_program, only_in_working_directory };

struct DoctorCase {
    const char* name;
    Library library;
    bool device_zero_held;              // another process has device 0 open
    std::vector<std::string> switches;  // the stand-in's switch files
    bool damaged_file;
    // Searched for with a newline in front, so it must begin a line; an empty value only requires
    // the output to hold some newline.
    std::string listed;  // the rows of the device list, from "Devices the library lists"
    // Must equal the whole last line of the output, after the newline is taken off.
    std::string verdict;
    DWORD exit_code;
};

const std::string device_zero = "serial STANDIN0, \"stand-in bridge\"";
const std::string two_devices_zero_held =
    "Devices the library lists: 2\n"
    "  device 0: " +
    device_zero +
    ", open in another program: the device veltrik-update opens\n"
    "  device 1: serial STANDIN1, \"stand-in second bridge\", free\n";
const std::string two_devices_free =
    "Devices the library lists: 2\n"
    "  device 0: " +
    device_zero +
    ", free: the device veltrik-update opens\n"
    "  device 1: serial STANDIN1, \"stand-in second bridge\", free\n";

const DoctorCase doctor_cases[] = {
    {"DeviceZeroOpenInAnotherProcess",
     Library::beside_program,
     true,
     {"stand-in-second-device"},
     false,
     two_devices_zero_held,
     "verdict: would show Device not found!: device 0 (" + device_zero + ") is open in another program",
     1},
    {"DeviceZeroFree",
     Library::beside_program,
     false,
     {"stand-in-second-device"},
     false,
     two_devices_free,
     "verdict: would update through device 0 (" + device_zero + ")",
     0},
    {"NoDeviceListed",
     Library::beside_program,
     false,
     {"stand-in-device-absent"},
     false,
     "Devices the library lists: 0\n",
     "verdict: would show Device not found!: the driver library lists no device: "
     "none is attached",
     1},
    {"LibraryOnlyInTheWorkingDirectory",
     Library::only_in_working_directory,
     false,
     {},
     false,
     "",
     "verdict: would show Device not found!: the bridge chip's driver library FTD2XX.DLL is not installed "
     "(veltrik-update looks for it in the system directory and beside itself)",
     1},
    {"LibraryWithoutDeviceList",
     Library::without_device_list_beside_program,
     false,
     {},
     false,
     "Devices the library lists: not known, the library does not list its devices\n",
     "verdict: cannot tell whether veltrik-update would reach the device: the driver library does not list its "
     "devices, so whether device 0 is attached and free cannot be seen without opening it",
     1},
    // The update file comes first, as in the updater's run.
    {"DamagedUpdateFile",
     Library::beside_program,
     false,
     {},
     true,
     "",
     "verdict: would show Hex-file error.: the check value of Veltrik.fwu is wrong (stored 0x0000, computed "
     "0xA0E2): the file is damaged",
     1},
};

// Lets gtest show a failing case by its name rather than as raw bytes.
void PrintTo(const DoctorCase& c, std::ostream* out)
{
    *out << c.name;
}

// Gives an empty string when the file cannot be opened, so a missing call record reads as no calls
// at all.
std::string read_file(const fs::path& path)
{
    std::string bytes;
    if (std::FILE* file = std::fopen(path.string().c_str(), "rb")) {
        char chunk[4096];
        // Appends chunk by chunk until fread returns 0, at end of file or on a read error.
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
            bytes.append(chunk, got);
        }
        std::fclose(file);
    }
    return bytes;
}

// Holds device 0 open through the stand-in library, as another program would, while it lives.
class DeviceHolder {
public:
    // Ordinal 1 is called as an open of device index 0; held_ becomes true only if that symbol
    // exists and returns 0.
    DeviceHolder() : library_(LoadLibraryA(stand_in_library.c_str()))
    {
        using Open = std::uint32_t(WINAPI*)(std::uint32_t, void**);
        const auto open =
            reinterpret_cast<Open>(reinterpret_cast<void (*)()>(GetProcAddress(library_, MAKEINTRESOURCEA(1))));
        held_ = open != nullptr && open(0, &handle_) == 0;
    }
    DeviceHolder(const DeviceHolder&) = delete;
    DeviceHolder& operator=(const DeviceHolder&) = delete;
    // Ordinal 2 closes the handle, and only a held one; the library is freed afterwards, so the
    // close runs while the library is still loaded.
    ~DeviceHolder()
    {
        using Close = std::uint32_t(WINAPI*)(void*);
        const auto close =
            reinterpret_cast<Close>(reinterpret_cast<void (*)()>(GetProcAddress(library_, MAKEINTRESOURCEA(2))));
        if (held_ && close != nullptr) {
            close(handle_);
        }
        FreeLibrary(library_);
    }
    bool held() const { return held_; }

private:
    HMODULE library_;
    void* handle_ = nullptr;
    bool held_ = false;
};

class WindowsDoctor : public testing::TestWithParam<DoctorCase> {};

TEST_P(WindowsDoctor, VerdictNamesDeviceZeroAndItsStateWithoutOpeningIt)
{
    const DoctorCase& c = GetParam();
    // Each case gets its own numbered scratch directory (doctor-1, doctor-2, and so on);
    // fs::copy_file with default options throws if the target file already exists.
    static int runs = 0;
    const fs::path base = fs::path(scratch_directory()) / ("doctor-" + std::to_string(++runs));
    const fs::path program_directory = base / "program";
    const fs::path working_directory = base / "work";
    fs::create_directories(program_directory);
    fs::create_directories(working_directory);
    fs::copy_file(doctor_program, program_directory / "veltrik-doctor.exe");
    if (c.library == Library::beside_program) {
        fs::copy_file(stand_in_library, program_directory / "FTD2XX.DLL");
    } else if (c.library == Library::without_device_list_beside_program) {
        fs::copy_file(stand_in_library_without_list, program_directory / "FTD2XX.DLL");
    } else {
        fs::copy_file(stand_in_library, working_directory / "FTD2XX.DLL");
    }
    std::vector<std::uint8_t> file = make_update_file(sample_payload(600), 2, 1);
    if (c.damaged_file) {
        // The two bytes at the end are overwritten with zero, which the damaged case's verdict
        // reports as stored 0x0000.
        file[file.size() - 2] = 0;
        file[file.size() - 1] = 0;
    }
    std::ofstream(working_directory / "Veltrik.fwu", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    // Each switch is written as a one-line file in the working directory.
    for (const std::string& name : c.switches) {
        std::ofstream(working_directory / name).put('\n');
    }

    // Empty unless the case holds device 0; the holder is destroyed when the test ends, so device
    // 0 stays open for the whole run.
    std::optional<DeviceHolder> holder;
    if (c.device_zero_held) {
        holder.emplace();
        // Stops the case here, because without the hold the expected state of device 0 would not
        // hold.
        ASSERT_TRUE(holder->held()) << "could not hold device 0";
    }
    ConsoleRunSetup setup;
    setup.program = (program_directory / "veltrik-doctor.exe").string();
    setup.working_directory = working_directory.string();
    setup.time_limit_ms = 30000;
    // No key steps are given; the check relies only on the printed output and the exit code.
    const ConsoleRun run = run_in_console(setup, {});

    ASSERT_FALSE(run.timed_out) << run.output;
    std::string output = run.output;
    // Each CRLF becomes LF: the erase removes only the '\r', and the search resumes at the '\n'
    // now sitting at the same index; for example "a\r\nb" becomes "a\nb".
    for (std::size_t at = output.find("\r\n"); at != std::string::npos; at = output.find("\r\n", at)) {
        output.erase(at, 1);
    }
    EXPECT_NE(output.find("\n" + c.listed), std::string::npos) << output;
    // At least two characters are needed so that size() - 2 is a valid place to start the reverse
    // search.
    ASSERT_GE(output.size(), 2u);
    // Searching from size() - 2 skips the final newline: for "x\nverdict\n" (size 10) it finds the
    // '\n' at index 1, and substr(2) gives "verdict\n"; with no earlier newline, npos + 1 wraps to
    // 0 and the whole output is compared.
    const std::size_t last_line = output.rfind('\n', output.size() - 2);
    EXPECT_EQ(output.substr(last_line + 1), c.verdict + "\n") << output;
    EXPECT_EQ(run.exit_code, c.exit_code) << output;
    // The library was asked for its list, and nothing was opened.
    const std::string calls = read_file(working_directory / "stand-in-calls.txt");
    // Any line containing "open", such as "open 0", fails the check; when the call record is
    // missing, it reads as empty and passes.
    EXPECT_EQ(calls.find("open"), std::string::npos) << calls;
}

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, WindowsDoctor, testing::ValuesIn(doctor_cases),
                         [](const testing::TestParamInfo<DoctorCase>& param) { return std::string(param.param.name); });

}  // namespace
