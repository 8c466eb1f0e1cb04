#include <gtest/gtest.h>

#include "base/PathSeparator.h"

using namespace zkexhand;

namespace {
// Code page 932 lead bytes: 0x81-0x9F and 0xE0-0xFC.
bool IsShiftJisLead(unsigned char byte) {
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}
bool NoLeadBytes(unsigned char) {
    return false;
}
}  // namespace

TEST(FindLastSeparator, BackslashFirstThenSlash) {
    struct Case {
        const char* path;
        int expected;  // offset of the separator, -1 for none
    };
    constexpr Case kCases[] = {
        {R"(C:\Apps\Tool\tool.exe)", 12},
        {"C:/Apps/Tool/tool.exe", 12},
        {R"(C:\Apps/Tool/tool.exe)", 2},
        {"tool.exe", -1},
        {"", -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        const char* found = FindLastSeparator(c.path, NoLeadBytes);
        EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - c.path), c.expected);
    }
}

TEST(FindLastSeparator, NeverTakesATrailByteForASeparator) {
    // "C:\dir\" then the double-byte character 0x95 0x5C and ".exe": the 0x5C is a trail byte.
    const char path[] = "C:\\dir\\\x95\x5C.exe";
    EXPECT_EQ(FindLastSeparator(path, IsShiftJisLead), path + 6);
    EXPECT_EQ(FindLastSeparator(path, NoLeadBytes), path + 8) << "a byte search sees the trail byte";
    // A folder whose name ends in that character: the backslash after it is a real one.
    const char folder[] = "C:\\\x95\x5C\\app.exe";
    EXPECT_EQ(FindLastSeparator(folder, IsShiftJisLead), folder + 5);
    // A lead byte cut off by the end of the string is not followed past the terminator.
    const char cut[] = "C:\\a\x95";
    EXPECT_EQ(FindLastSeparator(cut, IsShiftJisLead), cut + 2);
}
