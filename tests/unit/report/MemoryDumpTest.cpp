/*
 * Pins the text of a hex dump exactly, from the row layout to the end of the address space. Each
 * test fills a FakeMemory, passes it with a start and a count through Dump, and compares the
 * collected string with a literal. The count is added to the start to give a last address, and
 * rows begin at multiples of 16, so one row can cover addresses outside the range; those cells
 * stay blank.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestSink.h"
#include "process/FakeMemory.h"
#include "report/MemoryDump.h"

using namespace zkexhand;

namespace {

// A byte cell is two hex digits and a blank, so a cell left out still takes three columns and the
// bar stays in place.
std::string Blanks(size_t cells) {
    return std::string(3 * cells, ' ');
}

std::string Dump(const FakeMemory& memory, uint32_t start, uint32_t count, int* writes = nullptr) {
    StringSink sink;
    LineWriter writer(sink);
    WriteMemoryDump(writer, memory, start, count);
    if (writes != nullptr) *writes = sink.Writes();
    return sink.Text();
}

}  // namespace

// The last address is 0x12FF44 + 11 = 0x12FF4F and is shown here, so twelve bytes appear for a
// count of 11. The row starts at 0x12FF40, which leaves four blank cells in front.
TEST(MemoryDump, WritesTheWorkedExampleAsOneLine) {
    FakeMemory memory;
    memory.Map(0x12FF40, 0x20);
    memory.Put(0x12FF44, {0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x25, 0x00, 0x01, 0x7F, 0x20, 0x41, 0x42});
    int writes = 0;
    EXPECT_EQ(
        Dump(memory, 0x12FF44, 11, &writes),
        "      0012FF40  " + Blanks(4) + "48 65 6C 6C 6F 25 00 01 7F 20 41 42   |      Hello\\%... AB\r\n");
    EXPECT_EQ(writes, 1);
}

// A row is written while its first address is below start + count in 32-bit arithmetic. 0x1000 +
// 0x20 gives 0x1020, so row 0x1020 is left out. 0x1008 + 0xFFFFFFFC wraps to 0x1004: row 0x1000 is
// below that, but no address is both at least 0x1008 and at most 0x1004.
TEST(MemoryDump, ShowsOnlyTheRangeAndOnlyLinesBelowItsLast) {
    FakeMemory memory;
    std::vector<uint8_t>& bytes = memory.Map(0x1000, 0x40);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x41 + i % 26);
    const std::string row0 = "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 ";
    const std::string row1 = "51 52 53 54 55 56 57 58 59 5A 41 42 43 44 45 46 ";
    struct Case {
        const char* what;
        uint32_t start, count;
        std::string expected;
    };
    const Case kCases[] = {
        {"count 0 at an unaligned start: the one byte", 0x1003, 0,
         "      00001000  " + Blanks(3) + "44 " + Blanks(12) + "  |     D            \r\n"},
        {"count 0 at an aligned start: no line", 0x1000, 0, ""},
        {"last a multiple of 16: its byte is not shown", 0x1000, 0x20,
         "      00001000  " + row0 + "  |  ABCDEFGHIJKLMNOP\r\n" + "      00001010  " + row1 +
             "  |  QRSTUVWXYZABCDEF\r\n"},
        {"ends mid-line: blanks after last", 0x1000, 0x17,
         "      00001000  " + row0 + "  |  ABCDEFGHIJKLMNOP\r\n" + "      00001010  " + row1.substr(0, 24) +
             Blanks(8) + "  |  QRSTUVWX        \r\n"},
        {"wrapped, last in start's line above its first address: one blank line", 0x1008, 0xFFFFFFFC,
         "      00001000  " + Blanks(16) + "  |                  \r\n"},
        {"wrapped, last at the line's first address: nothing", 0x1008, 0xFFFFFFF8, ""},
        {"wrapped, last in an earlier line: nothing", 0x1008, 0xFFFFFFF0, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Dump(memory, c.start, c.count), c.expected);
    }
}

// The blank row of a wrapped range is written without touching memory, although its addresses are
// mapped here.
TEST(MemoryDump, WrappedRangeReadsNothing) {
    FakeMemory memory;
    memory.Map(0x1000, 0x40);
    Dump(memory, 0x1008, 0xFFFFFFFC);
    EXPECT_EQ(memory.Probes(), 0);
}

// Bytes 0x20 and 0x7E are the ends of the range shown as characters; 0x1F, 0x7F, 0x80 and 0xFF
// become dots. A percent sign gets a backslash, which makes the column one character wider.
TEST(MemoryDump, CharacterColumnRules) {
    FakeMemory memory;
    memory.Map(0x2000, 0x10);
    memory.Put(0x2000, {0x20, 0x7E, 0x1F, 0x7F, 0xFF, 0x80, 0x25, 0x30});
    EXPECT_EQ(Dump(memory, 0x2000, 7),
              "      00002000  20 7E 1F 7F FF 80 25 30 " + Blanks(8) + "  |   ~....\\%0        \r\n");
}

// The longest row: 6 blanks, 8 address digits, 2 blanks, 48 for the cells and 5 around the bar
// make 69, then 16 escaped percent signs add 32 and CR LF adds 2.
TEST(MemoryDump, LineOfPercentBytesIs103Characters) {
    FakeMemory memory;
    memory.Map(0x3000, 0x20, true, '%');
    const std::string text = Dump(memory, 0x3000, 0x10);
    ASSERT_EQ(text.size(), 103u);
    std::string column;
    for (int i = 0; i < 16; ++i) column += "\\%";
    EXPECT_EQ(text.substr(69, 32), column);
    EXPECT_EQ(text.substr(101), "\r\n");
}

// Readability is decided per byte, not per row: 0x4004 to 0x4007 are shown although 0x4008 onwards
// is unmapped.
TEST(MemoryDump, UnreadableBytesKeepTheLayout) {
    FakeMemory memory;
    memory.Map(0x4000, 0x8);
    memory.Put(0x4000, {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68});
    EXPECT_EQ(Dump(memory, 0x4004, 0x1B),
              "      00004000  " + Blanks(4) + "65 66 67 68 " +
                  "?? ?? ?? ?? ?? ?? ?? ??   |      efgh????????\r\n" + "      00004010  " +
                  "?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? " + "  |  ????????????????\r\n");
}

// The last address is 0xFFFFFFFF. Adding 16 to the row address wraps to 0, which is again below
// the last, so the row comparison alone would not end the dump.
TEST(MemoryDump, StopsAtTheTopOfTheAddressSpace) {
    FakeMemory memory;
    memory.Map(0xFFFFFFF0, 0x10, true, 0x2E);
    std::string cells;
    for (int i = 0; i < 16; ++i) cells += "2E ";
    EXPECT_EQ(Dump(memory, 0xFFFFFFF0, 0xF), "      FFFFFFF0  " + cells + "  |  ................\r\n");
}
