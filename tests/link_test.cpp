// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flow/outcome.h"
#include "link/command_write.h"
#include "link/connect.h"
#include "link/deadline.h"
#include "link/device_link.h"
#include "link/polling.h"
#include "tests/fakes/fakes.h"

namespace {

using Args = std::vector<std::uint32_t>;

// Lists the driver calls by operation name, in the order made, leaving out "open" so that only the
// settings calls remain.
std::vector<std::string> settings_calls()
{
    std::vector<std::string> ops;
    for (const fake::DriverCall& call : fake::calls()) {
        if (call.op != "open") {
            ops.push_back(call.op);
        }
    }
    return ops;
}

struct LinkTest : ::testing::Test {
    void SetUp() override
    {
        // Each row of the table-driven tests calls SetUp again, so every row starts from fresh
        // fakes, link state and deadline.
        fake::reset();
        reset_device_link();
        reset_deadline();
    }
    void open()
    {
        ASSERT_EQ(open_link(), driver_ok);
        ASSERT_TRUE(configure_link(bootloader_baud));
    }
};

TEST_F(LinkTest, ConfigureAppliesTheLineSettingsInOrder)
{
    ASSERT_EQ(open_link(), driver_ok);
    // open is called with the single argument 0.
    EXPECT_EQ(fake::calls_of("open")[0].args, Args{0});
    EXPECT_TRUE(configure_link(connect_baud));
    const std::vector<std::string> order = {"reset", "baud", "data", "flow", "chars", "timeouts", "purge"};
    EXPECT_EQ(settings_calls(), order);
    // connect_baud reaches the driver as 1,500,000 in the baud call.
    EXPECT_EQ(fake::calls_of("baud")[0].args, Args{1'500'000});
    EXPECT_EQ(fake::calls_of("data")[0].args, (Args{8, 0, 0}));
    EXPECT_EQ(fake::calls_of("flow")[0].args, (Args{0, 0, 0}));
    EXPECT_EQ(fake::calls_of("chars")[0].args, (Args{0, 0, 0, 0}));
    EXPECT_EQ(fake::calls_of("timeouts")[0].args, (Args{300, 300}));
    EXPECT_EQ(fake::calls_of("purge")[0].args, Args{3});
}

TEST_F(LinkTest, ConfigureStopsAtTheFirstFailingSettingAndIgnoresTimeoutsAndPurge)
{
    const struct {
        const char* failing;
        bool configured;
        std::size_t calls_made;
    } cases[] = {
        {"reset", false, 1}, {"baud", false, 2},    {"data", false, 3}, {"flow", false, 4},
        {"chars", false, 5}, {"timeouts", true, 7}, {"purge", true, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        SetUp();
        fake::add_rule({.op = c.failing, .nth = 0, .status = driver_io_error});
        ASSERT_EQ(open_link(), driver_ok);
        EXPECT_EQ(configure_link(connect_baud), c.configured);
        EXPECT_EQ(settings_calls().size(), c.calls_made);
        // A failed configure leaves the link open.
        EXPECT_TRUE(device_link.open) << "the ending that follows closes it";
    }
}

TEST_F(LinkTest, CloseMakesNoDriverCallWhenNothingIsOpen)
{
    fake::set_device_present(false);
    EXPECT_NE(open_link(), driver_ok);
    EXPECT_FALSE(device_link.open);
    // With no device, open fails and the link stays closed, so close makes no driver call.
    close_link();
    EXPECT_TRUE(fake::calls_of("close").empty());

    fake::set_device_present(true);
    ASSERT_EQ(open_link(), driver_ok);
    close_link();
    // A second close after the first makes no further driver call.
    close_link();
    EXPECT_EQ(fake::calls_of("close").size(), 1u);
}

TEST_F(LinkTest, ConnectReportsTheDeviceAndFailsOnlyOnOpenOrSettings)
{
    const struct {
        const char* name;
        bool present;
        const char* failing_setting;
        Outcome outcome;
        const char* text;
        bool open_after;
    } cases[] = {
        {"device configured", true, "", Outcome::next, "Connection OK. \n", true},
        {"no device", false, "", Outcome::exchange_failure, "Device not found! \n", false},
        {"configuration fails", true, "data", Outcome::exchange_failure, "", true},
        {"purge fails", true, "purge", Outcome::next, "Connection OK. \n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake::set_device_present(c.present);
        fake::add_rule({.op = c.failing_setting, .nth = 0, .status = driver_io_error});
        EXPECT_EQ(connect_device(), c.outcome);
        EXPECT_EQ(fake::console_text(), c.text);
        EXPECT_EQ(device_link.open, c.open_after);
    }
}

// The deadline is reached exactly when its span has elapsed, on both sides of the wrap of
// the tick counter, wherever in the counter's range it was armed.
TEST_F(LinkTest, DeadlineIsReachedAfterItsSpanWhereverTheCounterStands)
{
    // The starts put the span across the wrap. For example, 4,294,966,296 + 1000 reaches 2^32
    // exactly, so the deadline falls on counter value 0.
    const std::uint32_t starts[] = {
        0, 1, 4'294'966'295u /* 2^32 - 1001 */, 4'294'966'296u, 4'294'966'800u, 4'294'967'295u, 123'456'789};
    for (std::uint32_t start : starts) {
        for (std::uint32_t span : {1000u, 5000u}) {
            SCOPED_TRACE("counter " + std::to_string(start) + ", span " + std::to_string(span));
            SetUp();
            fake::set_tick_start(start);
            // A span equal to reply_limit_ms is armed through arm_reply_deadline, so both ways of
            // arming are checked.
            if (span == reply_limit_ms) {
                arm_reply_deadline();
            } else {
                arm_deadline_after(span);
            }
            EXPECT_FALSE(deadline_reached());
            // One millisecond short of the span, the deadline is not reached. The next millisecond
            // reaches it.
            fake::advance(span - 1);
            EXPECT_FALSE(deadline_reached());
            fake::advance(1);
            EXPECT_TRUE(deadline_reached());
            fake::advance(3000);
            EXPECT_TRUE(deadline_reached());
            // Found reached, it stays reached until the next arm, even where the elapsed
            // time, taken modulo 2^32 ms, comes round to below the span again.
            fake::advance((1ull << 32) - 3000 - span);
            EXPECT_TRUE(deadline_reached());
            arm_deadline_after(span);
            EXPECT_FALSE(deadline_reached());
        }
    }
}

TEST_F(LinkTest, UnarmedDeadlineIsReachedAtOnce)
{
    // No deadline is armed here, at any counter value.
    for (std::uint32_t start : {0u, 1000u, 4'294'967'000u}) {
        SetUp();
        fake::set_tick_start(start);
        EXPECT_TRUE(deadline_reached());
    }
}

TEST_F(LinkTest, ReplyInACallThatEndsAtTheDeadlineIsATimeout)
{
    open();
    arm_reply_deadline();
    const std::uint8_t reply = 0x0F;
    // With each read lasting 300 ms (four take 1200 ms, as the next test shows), the byte due at
    // 1000 ms comes only in the fourth read. That read ends with the deadline reached, so the wait
    // reports a timeout even though the byte is in got.
    fake::deliver(&reply, 1, 1000);
    std::uint8_t got = 0;
    EXPECT_FALSE(poll_read(&got, 1, 1));
    EXPECT_EQ(got, 0x0F) << "the byte came, but too late";
    EXPECT_EQ(fake::calls_of("read").size(), 4u);
}

TEST_F(LinkTest, SilentDeviceWaitEndsAfterFourReads)
{
    open();
    arm_reply_deadline();
    std::uint8_t got[4];
    // As these tests show, the third argument is how many bytes one read must bring. Here that is
    // 1 of 4.
    EXPECT_FALSE(poll_read(got, 4, 1));
    EXPECT_EQ(fake::calls_of("read").size(), 4u);
    EXPECT_EQ(fake::elapsed(), 1200u);
}

TEST_F(LinkTest, ShortReplyIsEnoughWhenOneByteIsAwaited)
{
    open();
    arm_reply_deadline();
    const std::uint8_t reply[] = {0x01, 0x02};
    fake::deliver(reply, 2, 10);
    std::uint8_t got[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Two bytes in a single read meet the one byte awaited. The bytes not received keep their
    // 0xEE.
    EXPECT_TRUE(poll_read(got, 4, 1));
    EXPECT_EQ(fake::calls_of("read").size(), 1u);
    EXPECT_EQ(got[0], 0x01);
    EXPECT_EQ(got[1], 0x02);
    EXPECT_EQ(got[2], 0xEE);
    EXPECT_EQ(got[3], 0xEE);
}

TEST_F(LinkTest, SplitReplyIsNotAddedUpAcrossCalls)
{
    open();
    arm_reply_deadline();
    std::vector<std::uint8_t> echo(512, 0x33);
    fake::deliver(echo.data(), 200, 10);  // the rest never comes
    std::vector<std::uint8_t> got(512, 0);
    // The first read brings 200 bytes and later reads bring none. Each read must bring the 512 on
    // its own, so the 200 do not count toward the next.
    EXPECT_FALSE(poll_read(got.data(), 512, 512));
    const auto reads = fake::calls_of("read");
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0].moved, 200u);
    EXPECT_EQ(reads[1].moved, 0u);
}

TEST_F(LinkTest, PartlyTakenWriteIsSentAgainFromItsStart)
{
    open();
    // As sent_bytes shows, one write takes only the first 100 bytes. poll_write then sends all 512
    // again from the start, not the remaining 412.
    fake::add_rule({.op = "write", .nth = 1, .move_at_most = 100u});
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(512);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i * 7);
    }
    arm_reply_deadline();
    EXPECT_TRUE(poll_write(block.data(), 512, 512));
    const auto writes = fake::calls_of("write");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].args, Args{512});
    EXPECT_EQ(writes[1].args, Args{512});
    std::vector<std::uint8_t> expected(block.begin(), block.begin() + 100);
    expected.insert(expected.end(), block.begin(), block.end());
    EXPECT_EQ(fake::sent_bytes(), expected);
}

TEST_F(LinkTest, FailingReadIsFollowedByAnotherRead)
{
    open();
    // The rule makes one read fail. A following read still takes the byte, and the failure does
    // not remain in last_status.
    fake::add_rule({.op = "read", .nth = 1, .status = driver_io_error});
    const std::uint8_t reply = 0x80;
    fake::deliver(&reply, 1, 0);
    arm_reply_deadline();
    std::uint8_t got = 0;
    EXPECT_TRUE(poll_read(&got, 1, 1));
    EXPECT_EQ(got, 0x80);
    EXPECT_EQ(fake::calls_of("read").size(), 2u);
    EXPECT_EQ(device_link.last_status, driver_ok);
}

TEST_F(LinkTest, WaitWithoutArmMakesOneCall)
{
    open();
    const std::uint8_t reply = 0x0F;
    fake::deliver(&reply, 1, 0);
    std::uint8_t got = 0;
    // Without an armed deadline, deadline_reached is true at once, so poll_read makes a single
    // read and reports failure even though the byte was there at time 0.
    EXPECT_FALSE(poll_read(&got, 1, 1));
    EXPECT_EQ(fake::calls_of("read").size(), 1u);
}

TEST_F(LinkTest, CommandWriteArmsTheReplyDeadlineOnlyWhenTakenWhole)
{
    const std::uint8_t command[] = {0xA7, 0x0C, 0x94, 0x3E};
    const struct {
        const char* name;
        std::optional<DriverStatus> status;
        std::optional<std::uint32_t> taken;
        bool sent;
        bool armed;
    } cases[] = {
        {"taken whole", {}, {}, true, true},
        {"taken in part", {}, 3u, true, false},
        {"write fails", driver_io_error, {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        open();
        fake::advance(5000);
        // Rows with neither status nor taken leave the write as the fake makes it. Taking 3 of the
        // 4 command bytes is a partial take.
        fake::add_rule({.op = "write", .nth = 0, .status = c.status, .move_at_most = c.taken});
        EXPECT_EQ(write_command(command, sizeof command), c.sent);
        // An unarmed deadline counts as reached, so false here means write_command armed it.
        EXPECT_EQ(deadline_reached(), !c.armed);
        // Unlike poll_write, write_command does not resend a partly taken command.
        EXPECT_EQ(fake::calls_of("write").size(), 1u) << "never repeated";
    }
}

}  // namespace
