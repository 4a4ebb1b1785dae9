// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <cstdio>

#include "image/crc16.h"
#include "image/update_image.h"
#include "tools/fwu/tests/fwu_process.h"

namespace {

// The updater's own file phase, run in the scratch directory on its "Veltrik.fwu".
struct UpdaterCheck {
    // payload and version are set only when accepted is true. Otherwise they stay
    // value-initialised.
    bool accepted;
    std::uint32_t payload;
    FirmwareVersion version;
};

UpdaterCheck run_updater_check(const std::filesystem::path& directory)
{
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    UpdaterCheck check{};
    // Short-circuits: the image is checked only if the load succeeded.
    check.accepted = load_update_file() && check_update_image();
    if (check.accepted) {
        check.payload = payload_length(update_image);
        check.version = new_version(update_image);
    }
    reset_update_image();
    std::filesystem::current_path(previous);
    return check;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The check value computed bit by bit, apart from the updater's code: CRC-16 with the
// polynomial 0x1021, most significant bit first, seed 0x56A8, no reflection, no final XOR.
std::uint16_t independent_check_value(const Bytes& bytes, std::size_t count)
{
    // Each byte is XORed into the high byte, then eight shifts apply the polynomial whenever the
    // top bit was set. The code shares nothing with image_crc16, so a wrong seed or byte order in
    // either one shows up.
    std::uint16_t crc = 0x56A8;
    for (std::size_t i = 0; i < count; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// Four upper-case hex digits, matching how info prints check values.
std::string hex4(std::uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

// pack, then info and the updater's own check, over payloads around the block size and at
// the updater's limit.
TEST_F(FwuTest, PackThenInfoAndTheUpdaterAgree)
{
    struct Case {
        std::size_t payload;
        std::string blocks;
        std::string last_block;
        std::string wire_time;
    };
    // Payloads around the 512-byte block. 511 bytes fill one block with one trailer byte. 512
    // bytes fill it exactly, so no trailer byte is sent. 513 bytes start a second block. The
    // largest case needs 9766 blocks: 9765 × 512 = 4,999,680, leaving 316 payload bytes + 4
    // trailer bytes + 192 zero bytes in the last block.
    const Case cases[] = {
        {0, "0 of 512 bytes", "none: the payload is empty, no block is sent", "0.000 s"},
        {1, "1 of 512 bytes", "1 payload bytes, 4 trailer bytes (version, check value), 507 zero bytes", "0.089 s"},
        {511, "1 of 512 bytes", "511 payload bytes, 1 trailer bytes (version, check value), 0 zero bytes", "0.089 s"},
        {512, "1 of 512 bytes", "512 payload bytes; version and check value are not sent", "0.089 s"},
        {513, "2 of 512 bytes", "1 payload bytes, 4 trailer bytes (version, check value), 507 zero bytes", "0.178 s"},
        {4'999'996, "9766 of 512 bytes", "316 payload bytes, 4 trailer bytes (version, check value), 192 zero bytes",
         "869.784 s (14 min 30 s)"},
    };
    // Generated once. Each case takes a prefix of this one sequence.
    const Bytes firmware_bytes = sample_bytes(4'999'996);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const Bytes firmware(firmware_bytes.begin(), firmware_bytes.begin() + static_cast<std::ptrdiff_t>(c.payload));
        write_file("firmware.bin", firmware);
        // --force is needed because each case overwrites the previous case's Veltrik.fwu.
        const FwuResult packed = run_fwu({"pack", "firmware.bin", "3.141", "--force"});
        ASSERT_EQ(packed.exit_status, 0) << packed.err;

        const Bytes file = read_file("Veltrik.fwu");
        // Four bytes are added to the payload: two version bytes, then two check-value bytes.
        ASSERT_EQ(file.size(), c.payload + 4);
        EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), file.begin())) << "payload unchanged";
        // "3.141" becomes major 3 and minor 141 in the two bytes after the payload.
        EXPECT_EQ(file[c.payload], 3);
        EXPECT_EQ(file[c.payload + 1], 141);
        // The check value over payload and version, high byte first, as computed here.
        const std::string check_value = hex4(independent_check_value(file, c.payload + 2));
        EXPECT_EQ(hex4(static_cast<std::uint16_t>(file[c.payload + 2] << 8 | file[c.payload + 3])), check_value);

        const FwuResult info = run_fwu({"info", "Veltrik.fwu"});
        EXPECT_EQ(info.exit_status, 0) << info.err;
        EXPECT_EQ(info.err, "");
        const std::string expected = "file          Veltrik.fwu, " + std::to_string(c.payload + 4) +
                                     " bytes\n"
                                     "payload       " +
                                     std::to_string(c.payload) +
                                     " bytes\n"
                                     "new version   3.141\n";
        // The first three lines are fixed, so starts_with checks them. Later lines are checked
        // with contains.
        EXPECT_TRUE(info.out.starts_with(expected)) << info.out;
        EXPECT_TRUE(
            contains(info.out, "check value   stored " + check_value + ", computed " + check_value + ": match\n"))
            << info.out;
        EXPECT_TRUE(contains(info.out, "blocks        " + c.blocks + "\n")) << info.out;
        EXPECT_TRUE(contains(info.out, "last block    " + c.last_block + "\n")) << info.out;
        EXPECT_TRUE(contains(info.out, "wire time     " + c.wire_time + " at 115200 baud")) << info.out;
        EXPECT_TRUE(info.out.ends_with("result        the updater accepts this file\n")) << info.out;

        // The updater's own code reads the same file, so pack, info and the updater are compared
        // on one input.
        const UpdaterCheck updater = run_updater_check(directory_);
        EXPECT_TRUE(updater.accepted);
        EXPECT_EQ(updater.payload, c.payload);
        EXPECT_EQ(updater.version.major, 3);
        EXPECT_EQ(updater.version.minor, 141);
    }
}

TEST_F(FwuTest, InfoShowsTheStoredAndComputedCheckValues)
{
    // Nine ASCII digits '1' to '9', version 2.7, then check value BE 60.
    write_file("Veltrik.fwu", {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x02, 0x07, 0xBE, 0x60});
    FwuResult info = run_fwu({"info", "Veltrik.fwu"});
    EXPECT_EQ(info.exit_status, 0);
    EXPECT_TRUE(contains(info.out, "check value   stored 0xBE60, computed 0xBE60: match\n")) << info.out;

    // Same bytes with the check value swapped. Stored 0x60BE no longer matches, which shows byte
    // order matters: the exit status is 1 and the refusal also goes to standard error.
    write_file("Veltrik.fwu", {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x02, 0x07, 0x60, 0xBE});
    info = run_fwu({"info", "Veltrik.fwu"});
    EXPECT_EQ(info.exit_status, 1);
    EXPECT_TRUE(contains(info.out, "check value   stored 0x60BE, computed 0xBE60: MISMATCH\n")) << info.out;
    EXPECT_TRUE(
        info.out.ends_with("result        the updater refuses this file with \"Hex-file error.\": "
                           "the check value does not match\n"))
        << info.out;
    EXPECT_EQ(info.err,
              "veltrik-fwu: Veltrik.fwu: the updater would refuse this file: the check value does not match\n");
}

// info says "refused" exactly when the updater's own check refuses the file.
TEST_F(FwuTest, InfoRefusesWhatTheUpdaterRefuses)
{
    const Bytes digits_file{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x02, 0x07, 0xBE, 0x60};
    Bytes version_changed = digits_file;
    // Index 10 is the minor version byte, changed from 7 to 8. The stored check value is kept, so
    // it no longer matches.
    version_changed[10] = 0x08;
    Bytes payload_changed = digits_file;
    // Flips the lowest bit of the first payload byte.
    payload_changed[0] ^= 0x01;

    // A good 5,000,000-byte file with more bytes after it: the updater reads only the good part.
    write_file("firmware.bin", sample_bytes(4'999'996));
    // 4,999,996 payload bytes plus 4 trailer bytes make a 5,000,000-byte file.
    ASSERT_EQ(run_fwu({"pack", "firmware.bin", "1.2"}).exit_status, 0);
    Bytes good_then_more = read_file("Veltrik.fwu");
    // Grows the file to 5,000,100 bytes with 0xEE. The first 5,000,000 bytes are still the good
    // file.
    good_then_more.resize(5'000'100, 0xEE);
    // A good file of 5,000,001 bytes (pack refuses its payload, so it is made here): its
    // check value lies past what the updater reads.
    Bytes too_long = sample_bytes(4'999'997);
    too_long.push_back(1);
    too_long.push_back(2);
    const std::uint16_t check =
        image_crc16(too_long.data(), static_cast<std::uint32_t>(too_long.size()), image_crc_seed);
    too_long.push_back(static_cast<std::uint8_t>(check >> 8));
    too_long.push_back(static_cast<std::uint8_t>(check & 0xFF));

    struct Case {
        std::string name;
        Bytes file;
        std::string shown;
    };
    // "empty" and "three bytes" have fewer than the 4 bytes that version and check value need.
    const Case cases[] = {
        {"good", digits_file, "the updater accepts this file"},
        {"version changed", version_changed, "MISMATCH"},
        {"payload changed", payload_changed, "MISMATCH"},
        {"empty", {}, "too short to hold version and check value"},
        {"three bytes", {0x01, 0x00, 0xA3}, "too short to hold version and check value"},
        {"good then more", good_then_more, "5000100 bytes, of which the updater reads the first 5000000"},
        {"too long", too_long, "MISMATCH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("Veltrik.fwu", c.file);
        const FwuResult info = run_fwu({"info", "Veltrik.fwu"});
        EXPECT_TRUE(contains(info.out, c.shown)) << info.out;
        const bool accepted = run_updater_check(directory_).accepted;
        // The expected exit status and standard error come from the updater's verdict on the same
        // file. This ties info to the updater rather than to fixed answers.
        EXPECT_EQ(info.exit_status, accepted ? 0 : 1) << info.out;
        EXPECT_EQ(info.err.empty(), accepted) << info.err;
    }
}

TEST_F(FwuTest, InfoFailsOnFilesItCannotReadAndOnBadArguments)
{
    // A directory can be opened but fails on read, hence "cannot read" rather than "cannot open".
    std::filesystem::create_directory(path("folder"));
    // Four bytes: an empty payload, version 1.0 and check value 0xA3CA, a file info accepts.
    write_file("other.fwu", {0x01, 0x00, 0xA3, 0xCA});
    struct Case {
        std::vector<std::string> arguments;
        int exit_status;
        std::string error;
    };
    const Case cases[] = {
        {{"info", "missing.fwu"}, 1, "veltrik-fwu: missing.fwu: cannot open: No such file or directory\n"},
        {{"info", "folder"}, 1, "veltrik-fwu: folder: cannot read: Is a directory\n"},
        {{"info"}, 2, "veltrik-fwu: info: needs FILE\nTry 'veltrik-fwu --help'.\n"},
        {{"info", "other.fwu", "Veltrik.fwu"}, 2, "veltrik-fwu: info: unexpected argument 'Veltrik.fwu'\n"},
        {{"info", "--verbose", "other.fwu"}, 2, "veltrik-fwu: info: unknown option '--verbose'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const FwuResult info = run_fwu(c.arguments);
        EXPECT_EQ(info.exit_status, c.exit_status);
        // starts_with lets the message be followed by more. For {"info"}, the expected text
        // already includes the "Try" line.
        EXPECT_TRUE(info.err.starts_with(c.error)) << info.err;
        // No failing case writes anything to standard output.
        EXPECT_EQ(info.out, "");
    }
}

// A file under another name is inspected all the same, with a reminder of the name the
// updater looks for.
TEST_F(FwuTest, InfoRemindsOfTheNameTheUpdaterReads)
{
    // The same four bytes as other.fwu, a file info accepts. Only the name differs from
    // Veltrik.fwu, so exit status 0 shows the note does not refuse the file.
    write_file("release-2.7.fwu", {0x01, 0x00, 0xA3, 0xCA});
    const FwuResult info = run_fwu({"info", "release-2.7.fwu"});
    EXPECT_EQ(info.exit_status, 0);
    EXPECT_TRUE(contains(info.out,
                         "note          the updater reads only a file named Veltrik.fwu in its working "
                         "directory\n"))
        << info.out;
}

}  // namespace
