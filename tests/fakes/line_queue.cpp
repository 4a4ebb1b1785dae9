// SPDX-License-Identifier: MIT
#include "tests/fakes/line_queue.h"

#include <algorithm>
#include <cstring>

namespace fake {

void LineQueue::clear()
{
    parcels_.clear();
    first_ = 0;
    bytes_.clear();
}

void LineQueue::deliver(const std::uint8_t* bytes, std::size_t count, std::uint64_t at_ms)
{
    if (count == 0) {
        return;
    }
    // The parcel records where its bytes will start, the end of bytes_ before they are appended,
    // so bytes_ only grows until clear().
    const Parcel parcel{at_ms, bytes_.size(), count};
    bytes_.insert(bytes_.end(), bytes, bytes + count);
    // The search covers only the live parcels from first_ on and finds the first one arriving
    // strictly later, so a parcel at 10 ms goes after any earlier one at 10 ms and same-time bytes
    // keep their send order.
    const auto later = std::upper_bound(parcels_.begin() + static_cast<std::ptrdiff_t>(first_), parcels_.end(), at_ms,
                                        [](std::uint64_t t, const Parcel& p) { return t < p.at_ms; });
    parcels_.insert(later, parcel);
}

std::optional<std::uint64_t> LineQueue::arrival_of(std::size_t nth) const
{
    for (std::size_t i = first_; i < parcels_.size(); ++i) {
        // Counts are subtracted parcel by parcel: with counts 3 and 4, nth 5 passes the first (5 >
        // 3), becomes 2, and gets the second parcel's time.
        if (nth <= parcels_[i].count) {
            return parcels_[i].at_ms;
        }
        nth -= parcels_[i].count;
    }
    return std::nullopt;
}

std::uint32_t LineQueue::take(std::uint8_t* into, std::uint32_t most, std::uint64_t until_ms)
{
    std::uint32_t taken = 0;
    while (taken < most && first_ < parcels_.size() && parcels_[first_].at_ms <= until_ms) {
        Parcel& parcel = parcels_[first_];
        // A partial take leaves the parcel at the front, with `from` moved past the bytes taken.
        const std::size_t part = std::min<std::size_t>(parcel.count, most - taken);
        std::memcpy(into + taken, bytes_.data() + parcel.from, part);
        taken += static_cast<std::uint32_t>(part);
        parcel.from += part;
        parcel.count -= part;
        if (parcel.count == 0) {
            pop_front();
        }
    }
    return taken;
}

void LineQueue::drop_arrived(std::uint64_t now_ms)
{
    while (first_ < parcels_.size() && parcels_[first_].at_ms <= now_ms) {
        pop_front();
    }
}

void LineQueue::pop_front()
{
    // Popped parcels are only skipped by first_, not erased.
    if (++first_ == parcels_.size()) {
        clear();  // nothing left on its way: the storage starts again from its beginning
    }
}

}  // namespace fake
