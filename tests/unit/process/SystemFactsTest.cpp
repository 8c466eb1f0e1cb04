/*
 * Walks a made-up address space held in a table and checks the figures MeasureAddressSpace adds up
 * from it. Measure turns the table into the query callback the walk calls, so no real memory is
 * asked about and the expected byte counts can be worked out by hand. A last call uses a callback
 * whose region does not hold the address, to show that the walk stops.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/SystemFacts.h"

using namespace zkexhand;

namespace {

struct Region {
    uint64_t base, size;
    bool isFree;
};

// Answers from a table; anything outside it fails, as a failed VirtualQuery does.
AddressSpaceFigures Measure(const std::vector<Region>& regions, uint64_t from, uint64_t to, uint32_t bound) {
    return MeasureAddressSpace(
        [&](uint64_t at, uint64_t* base, uint64_t* size, bool* isFree) {
            for (const Region& r : regions) {
                // The first test keeps at - r.base from wrapping below zero, and comparing the
                // difference avoids forming base + size. The end is exclusive: 0x1010000 belongs
                // to the third region, not the second.
                if (at >= r.base && at - r.base < r.size) {
                    *base = r.base;
                    *size = r.size;
                    *isFree = r.isFree;
                    return true;
                }
            }
            return false;
        },
        from, to, bound);
}

constexpr uint64_t kMiB = 1 << 20;

}  // namespace

TEST(SystemFacts, AddressSpaceWalkCountsFreeBytesAndStopsAtItsBound) {
    const std::vector<Region> space = {{0, 0x10000, true},
                                       {0x10000, 16 * kMiB, false},
                                       {0x1010000, 64 * kMiB, true},
                                       {0x5010000, 4 * kMiB, false},
                                       {0x5410000, 0x7ABF0000, true}};
    struct Case {
        const char* what;
        uint64_t from, to;
        uint32_t bound;
        uint64_t free, largest;
        uint32_t regions;
        bool complete;
    };
    const uint64_t top = 0x80000000;
    // From 0x10000 to 0x6000000 the last region gives only 0x6000000 - 0x5410000 = 0xBF0000 free
    // bytes, yet counts as a fourth region. With top + 0x1000 the table ends at 0x80000000, so the
    // query there fails and complete is false.
    const Case cases[] = {
        {"the whole space", 0x10000, top, 100, 64 * kMiB + 0x7ABF0000, 0x7ABF0000, 4, true},
        {"from inside a free region", 0x1010000 + kMiB, top, 100, 63 * kMiB + 0x7ABF0000, 0x7ABF0000, 3,
         true},
        {"cut at its end", 0x10000, 0x6000000, 100, 64 * kMiB + 0xBF0000, 64 * kMiB, 4, true},
        {"a bound too small for the space", 0x10000, top, 2, 64 * kMiB, 64 * kMiB, 2, false},
        {"a query that fails", 0x10000, top + 0x1000, 100, 64 * kMiB + 0x7ABF0000, 0x7ABF0000, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AddressSpaceFigures f = Measure(space, c.from, c.to, c.bound);
        EXPECT_EQ(f.totalBytes, c.to - c.from);
        EXPECT_EQ(f.freeBytes, c.free);
        EXPECT_EQ(f.largestFreeBytes, c.largest);
        EXPECT_EQ(f.regions, c.regions);
        EXPECT_EQ(f.complete, c.complete);
    }
    // A region that does not hold the address asked about ends the walk instead of looping.
    const AddressSpaceFigures f = MeasureAddressSpace(
        [](uint64_t, uint64_t* base, uint64_t* size, bool* isFree) {
            *base = 0x20000;
            *size = 0x1000;
            *isFree = true;
            return true;
        },
        0x10000, top, 1000000);
    EXPECT_FALSE(f.complete);
    EXPECT_EQ(f.regions, 0u);
}
