/*
 * Checks how much room the private copy of a version block gets, and what parsing yields when
 * there is no block to parse. The size check is plain arithmetic. The parsing check creates the
 * crash heap first and hands each record back through ReleaseVersionRecord.
 */
#include <gtest/gtest.h>

#include "base/CrashHeap.h"
#include "image/VersionInfo.h"

using namespace zkexhand;

TEST(VersionInfo, CopyLeavesRoomForTheLongerOfSizeAndWLength) {
    struct Case {
        uint32_t size;
        uint16_t wLength;
        uint32_t expected;
    };
    // Each expected size is the longer of the two plus 0x10004: 0xFFFF + 0x10004 = 0x20003, while
    // 0xFFFFFFFF + 0x10004 no longer fits 32 bits and gives 0.
    constexpr Case kCases[] = {
        {0x40, 0x40, 0x10044},       {0x40, 0xFFFF, 0x20003},  // a damaged wLength beyond the resource's size
        {0x30000, 0x100, 0x40004},                             // a resource larger than any wLength
        {0xFFFFFFFF, 0, 0},                                    // no such buffer
        {0xFFFEFFFB, 0, 0xFFFFFFFF},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.size);
        const uint32_t bytes = VersionInfo::BufferSizeFor(c.size, c.wLength);
        EXPECT_EQ(bytes, c.expected);
        // VerQueryValueA needs 2 x wLength + 4 bytes; the copy needs size.
        if (bytes != 0) {
            EXPECT_GE(bytes, 2u * c.wLength + 4);
            EXPECT_GE(bytes, c.size);
        }
    }
}

TEST(VersionInfo, NoBlockGivesAnEmptyRecord) {
    ASSERT_TRUE(CrashHeapCreate());
    const unsigned char block[4] = {4, 0, 0, 0};
    // The last pair has a usable pointer but size 0, so the size alone must already mean "no
    // block".
    for (const auto& [data, size] :
         {std::pair<const void*, uint32_t>{nullptr, 0}, {nullptr, 16}, {block, 0}}) {
        VersionRecord* record = ParseVersionBlock(data, size);
        ASSERT_NE(record, nullptr);
        EXPECT_FALSE(record->HasFixedInfo());
        EXPECT_EQ(record->StringCount(), 0u);
        ReleaseVersionRecord(record);
    }
    VersionInfo info;
    EXPECT_FALSE(info.Load(nullptr, 0));
    EXPECT_EQ(info.CodePage(), 1252);
    EXPECT_EQ(info.Language(), 0);
    EXPECT_EQ(info.QueryString("FileVersion"), nullptr);
}
