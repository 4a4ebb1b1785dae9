// SPDX-License-Identifier: MIT
// The fake line's queue of bytes on their way: the order in which they arrive, and what a
// read by a given time takes of them.

#include "tests/fakes/line_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Parcel {
    std::string bytes;
    std::uint64_t at_ms;
};

void deliver(fake::LineQueue& queue, const std::vector<Parcel>& parcels)
{
    for (const Parcel& p : parcels) {
        queue.deliver(reinterpret_cast<const std::uint8_t*>(p.bytes.data()), p.bytes.size(), p.at_ms);
    }
}

std::string take(fake::LineQueue& queue, std::uint32_t most, std::uint64_t until_ms)
{
    std::string got(most, '\0');
    got.resize(queue.take(reinterpret_cast<std::uint8_t*>(got.data()), most, until_ms));
    return got;
}

TEST(LineQueue, ReadsTakeTheBytesInOrderOfArrivalUpToTheirTime)
{
    struct Case {
        const char* name;
        std::vector<Parcel> sent;  // in the order sent
        std::uint32_t most;
        std::uint64_t until_ms;
        std::string taken;
        std::string then_by_the_end;  // what a later read takes of the rest
    };
    const Case cases[] = {
        {"in the order sent", {{"ab", 1}, {"cd", 2}}, 10, 5, "abcd", ""},
        {"sent later, arriving earlier: first", {{"ab", 5}, {"cd", 2}}, 10, 5, "cdab", ""},
        {"arriving at the same time: in the order sent", {{"ab", 3}, {"cd", 7}, {"ef", 3}}, 10, 9, "abefcd", ""},
        {"not yet arrived: left", {{"ab", 1}, {"cd", 6}}, 10, 5, "ab", "cd"},
        {"more than asked for: the rest of a parcel left", {{"abc", 1}, {"de", 2}}, 2, 5, "ab", "cde"},
        {"across parcels, the last one cut", {{"ab", 1}, {"cde", 2}}, 4, 5, "abcd", "e"},
        {"nothing sent", {}, 4, 5, "", ""},
        {"an empty parcel", {{"", 1}, {"ab", 2}}, 4, 5, "ab", ""},
    };
    for (const Case& c : cases) {
        fake::LineQueue queue;
        deliver(queue, c.sent);
        EXPECT_EQ(take(queue, c.most, c.until_ms), c.taken) << c.name;
        EXPECT_EQ(take(queue, 100, 1000), c.then_by_the_end) << c.name;
    }
}

TEST(LineQueue, TheArrivalOfTheNthByteCountsAcrossParcelsAndWhatWasTaken)
{
    fake::LineQueue queue;
    deliver(queue, {{"abc", 4}, {"de", 9}, {"f", 2}});  // in order of arrival: f, abc, de
    EXPECT_EQ(queue.arrival_of(1), std::optional<std::uint64_t>(2));
    EXPECT_EQ(queue.arrival_of(4), std::optional<std::uint64_t>(4));
    EXPECT_EQ(queue.arrival_of(5), std::optional<std::uint64_t>(9));
    EXPECT_EQ(queue.arrival_of(6), std::optional<std::uint64_t>(9));
    EXPECT_EQ(queue.arrival_of(7), std::nullopt);
    EXPECT_EQ(take(queue, 2, 5), "fa");
    EXPECT_EQ(queue.arrival_of(2), std::optional<std::uint64_t>(4));
    EXPECT_EQ(queue.arrival_of(3), std::optional<std::uint64_t>(9));
    EXPECT_EQ(queue.arrival_of(5), std::nullopt);
}

TEST(LineQueue, DroppingTakesWhatHasArrivedAndLeavesWhatIsOnItsWay)
{
    fake::LineQueue queue;
    deliver(queue, {{"ab", 1}, {"cd", 3}, {"ef", 8}});
    EXPECT_EQ(take(queue, 1, 1), "a");
    queue.drop_arrived(3);
    EXPECT_EQ(take(queue, 10, 100), "ef");
    deliver(queue, {{"gh", 10}});  // after the queue ran empty, from the start of its storage
    EXPECT_EQ(take(queue, 10, 100), "gh");
}

}  // namespace
