#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/Hex.h"

using namespace zkexhand;

namespace {

using namespace std::string_view_literals;

struct ParseCase {
    std::string_view text;
    HexLetters letters;
    bool digits;  // all of it hex digits with those letters
    bool ok;      // and a number that fits 32 bits
    uint32_t value;
};

constexpr uint32_t kUntouched = 0x5A5A5A5A;

const ParseCase kParseCases[] = {
    {"0", HexLetters::Either, true, true, 0},
    {"DEADBEEF", HexLetters::Upper, true, true, 0xDEADBEEF},
    {"deadbeef", HexLetters::Lower, true, true, 0xDEADBEEF},
    {"deadbeef", HexLetters::Upper, false, false, kUntouched},
    {"DEADBEEF", HexLetters::Lower, false, false, kUntouched},
    {"deadBEEF", HexLetters::Either, true, true, 0xDEADBEEF},
    {"FFFFFFFF", HexLetters::Either, true, true, 0xFFFFFFFF},
    {"0000000012345678", HexLetters::Either, true, true, 0x12345678},  // leading zeros are free
    {"100000000", HexLetters::Either, true, false, kUntouched},        // 33 bits
    {"FFFFFFFFF", HexLetters::Either, true, false, kUntouched},
    {"", HexLetters::Either, false, false, kUntouched},
    {"0x10", HexLetters::Either, false, false, kUntouched},
    {" 10", HexLetters::Either, false, false, kUntouched},
    {"10 ", HexLetters::Either, false, false, kUntouched},
    {"-1", HexLetters::Either, false, false, kUntouched},
    {"+1", HexLetters::Either, false, false, kUntouched},
    {"1g", HexLetters::Either, false, false, kUntouched},
    {"12\0"sv, HexLetters::Either, false, false, kUntouched},  // a terminator inside the text
    {"\xC6", HexLetters::Either, false, false, kUntouched},
};

TEST(ParseHex, TakesTheWholeTextAsA32BitNumberWithThoseLetters) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(std::string(c.text));
        uint32_t value = kUntouched;
        EXPECT_EQ(IsHexText(c.text, c.letters), c.digits);
        EXPECT_EQ(ParseHex(c.text, c.letters, &value), c.ok);
        EXPECT_EQ(value, c.value);
    }
}

TEST(WriteHex, WritesExactlyTheLowDigitsMostSignificantFirst) {
    char text[12] = "..........";
    EXPECT_EQ(WriteHex(text, 0x0000ABCD, 8) - text, 8);
    EXPECT_EQ(std::string(text), "0000ABCD..");
    EXPECT_EQ(std::string(text, WriteHex(text, 0x12345678, 3, kLowerHexDigits)), "678");
    for (const auto& [value, digits] : {std::pair{0u, 1u}, {0xFu, 1u}, {0x10u, 2u}, {0x80000000u, 8u}})
        EXPECT_EQ(HexDigitCount(value), digits) << value;
}

}  // namespace
