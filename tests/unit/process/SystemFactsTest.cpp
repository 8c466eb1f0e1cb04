#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestSink.h"
#include "process/SystemFacts.h"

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

TEST(SystemFacts, OneFactALineWithTheirNames) {
    SystemFacts facts;
    facts.hasWindows = true;
    facts.major = 6;
    facts.minor = 1;
    facts.build = 7601;
    std::strcpy(facts.wine, "8.0");
    std::strcpy(facts.processor, "Some CPU");
    facts.processors = 4;
    facts.codePage = 932;
    facts.processId = 32;
    facts.threadId = 36;
    facts.hasRunTime = true;
    facts.runSeconds = 7;
    const std::string commandLine = "host.exe \"a\tb\"\r\nnext" + std::string(2000, 'x');
    SetCommandLine(facts, commandLine.data(), commandLine.size());
    facts.hasAddressSpace = true;
    facts.space = AddressSpaceFigures{2047 * kMiB, 63 * kMiB + 5, 1536 * 1024 + 1023, 9, false};
    facts.hasMemory = true;
    facts.commitFree = 100 * kMiB;
    facts.commitTotal = 200 * kMiB;
    facts.physicalFree = 300 * kMiB;
    facts.physicalTotal = 400 * kMiB;
    facts.hasHandles = true;
    facts.handles = 12;
    StringSink sink;
    LineWriter writer(sink);
    WriteSystemLines(writer, facts);
    const std::string shown = "host.exe \"a?b\"??next" + std::string(kCommandLineShown - 20, 'x');
    EXPECT_EQ(sink.Text(),
              "    Windows: 6.1.7601 (Wine 8.0)\r\n"
              "    Processor: Some CPU, 4 processors\r\n"
              "    Code page: 932\r\n"
              "    Process: id 32, thread 36, running 7 s\r\n"
              "    Command line: " +
                  shown +
                  "\r\n"
                  "    Address space: 63 MiB free of 2047 MiB, largest free block 1536 KiB\r\n"
                  "    (address space walk stopped after 9 regions)\r\n"
                  "    Commit: 100 MiB free of 200 MiB\r\n"
                  "    Physical memory: 300 MiB free of 400 MiB\r\n"
                  "    Handles: 12\r\n");
}
