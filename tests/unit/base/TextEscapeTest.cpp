#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/TextEscape.h"

using namespace zkexhand;

TEST(CodePointEscape, ReadsBackWhatItWrites) {
    constexpr struct {
        uint32_t codePoint;
        const char* text;
    } kCases[] = {
        {0x3C, "<U+003C>"},     {0x41F, "<U+041F>"},      {0x65E5, "<U+65E5>"},
        {0x1F600, "<U+1F600>"}, {0x10FFFF, "<U+10FFFF>"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        char out[kMaxCodePointEscape];
        const size_t length = FormatCodePointEscape(c.codePoint, out, sizeof(out));
        EXPECT_EQ(std::string(out, length), c.text);
        uint32_t codePoint = 0;
        size_t read = 0;
        ASSERT_TRUE(ReadCodePointEscape(std::string(c.text) + "tail", &codePoint, &read));
        EXPECT_EQ(codePoint, c.codePoint);
        EXPECT_EQ(read, std::strlen(c.text));
    }
    char small[7];
    EXPECT_EQ(FormatCodePointEscape(0x41F, small, sizeof(small)), 0u) << "never a part of an escape";
    EXPECT_EQ(FormatCodePointEscape(0x110000, small, sizeof(small)), 0u);
}

TEST(CodePointEscape, OnlyTheOneSpellingIsAnEscape) {
    const char* const kNotEscapes[] = {"<U+41F>",  "<U+0041F>", "<U+110000>", "<u+041F>",
                                       "<U+041f>", "<U+041F",   "U+041F>"};
    for (const char* text : kNotEscapes) {
        SCOPED_TRACE(text);
        uint32_t codePoint = 0;
        size_t length = 0;
        EXPECT_FALSE(ReadCodePointEscape(text, &codePoint, &length));
        EXPECT_FALSE(HasCodePointEscape(std::string("C:\\") + text));
    }
}
