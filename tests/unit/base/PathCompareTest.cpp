#include <gtest/gtest.h>

#include "base/PathCompare.h"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace zkexhand;

namespace {

// Code page 932 in miniature: lead bytes 0x81-0x9F and 0xE0-0xFC, ASCII letter case, and
// the full-width letters a-z (0x8281-0x829A) upper-cased to A-Z (0x8260-0x8279).
bool IsShiftJisLead(unsigned char byte) {
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}
unsigned char AsciiLower(unsigned char byte) {
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + 32) : byte;
}
uint16_t FullWidthUpper(uint16_t c) {
    return c >= 0x8281 && c <= 0x829A ? static_cast<uint16_t>(c - 0x21) : c;
}
constexpr CodePageCase kShiftJis = {IsShiftJisLead, AsciiLower, FullWidthUpper};

int Sign(int value) {
    return (value > 0) - (value < 0);
}

}  // namespace

TEST(ComparePathNoCase, ComparesUnitByUnitIgnoringLetterCase) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    constexpr Case kCases[] = {
        {R"(C:\Apps\Tool.DLL)", R"(c:\apps\tool.dll)", 0},
        {"", "", 0},
        {"a", "b", -1},
        {"B", "a", 1},
        {"ab", "abc", -1},
        {"abc", "ab", 1},
        {"[", "A", -1},                // 'A' counts as 'a' (0x61), above '[' (0x5B); strcmp says the opposite
        {"\xE9", "z", 1},              // unsigned bytes
        {"\x82\x81", "\x82\x60", 0},   // full-width a and A
        {"\x83\x41", "\x83\x61", -1},  // trail bytes 'A' and 'a' belong to other characters
        {"\x95\x5C"
         "a",
         "\x95\x5C"
         "A",
         0},
        {"a\x95", "A\x95", 0},  // a lead byte cut off by the end is a single byte
        {"a\x95", "a", 1},
        {"\x82\x60", "z", 1},  // a double-byte unit is above every single byte
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
        EXPECT_EQ(Sign(ComparePathNoCase(c.a, c.b, kShiftJis)), c.expected);
        EXPECT_EQ(Sign(ComparePathNoCase(c.b, c.a, kShiftJis)), -c.expected);
    }
}

#ifdef _WIN32
// The process's own code page, as the system defines it: run once in the default locale and
// once under code page 932 (see CMakeLists.txt); each test skips in the other.
TEST(ComparePathNoCase, FollowsTheWesternCodePage) {
    if (GetACP() != 1252) GTEST_SKIP() << "code page " << GetACP();
    EXPECT_EQ(ComparePathNoCase("C:\\\xC0\\x.dll", "c:\\\xE0\\X.DLL"), 0);  // A grave
    EXPECT_NE(ComparePathNoCase("\xC0", "a"), 0);
}

TEST(ComparePathNoCase, FollowsTheJapaneseCodePage) {
    if (GetACP() != 932) GTEST_SKIP() << "code page " << GetACP();
    EXPECT_EQ(ComparePathNoCase("C:\\\x82\x81\\x.dll", "c:\\\x82\x60\\X.DLL"), 0);  // full-width a, A
    EXPECT_NE(ComparePathNoCase("\x83\x41", "\x83\x61"), 0);
    EXPECT_EQ(ComparePathNoCase("\x95\x5C\\A", "\x95\x5C\\a"), 0);
}
#endif
