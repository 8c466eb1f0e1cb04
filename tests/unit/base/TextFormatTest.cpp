/*
 * Compares FormatText with the C library's snprintf and checks what happens at the end of a
 * buffer, then checks that LineWriter hands each piece to its sink in a single write. StringSink
 * supplies the collected text and the number of writes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "TestSink.h"
#include "base/LineWriter.h"
#include "base/TextFormat.h"

using namespace zkexhand;

TEST(FormatText, MatchesPrintfForTheReportConversions) {
    struct Case {
        const char* format;
        unsigned value;
    };
    // Among the cases, 0x12345 under %04X shows that a width is a minimum and cuts nothing, and
    // 0x80000000 under %d is the lowest negative int.
    constexpr Case kCases[] = {
        {"%08X", 0x1234ABu}, {"%04X", 0x1Bu},     {"%04X", 0x12345u},  {"%02X", 1u},          {"%X", 0u},
        {"%x", 0xBEEFu},     {"%u", 4000000000u}, {"%d", 0xFFFFFFFFu}, {"%2d", 9u},           {"%02d", 5u},
        {"%03d", 42u},       {"%-6d|", 17u},      {"%d", 0x80000000u}, {"%08X", 0xFFFFFFFFu},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.format);
        char ours[64];
        char theirs[64];
        FormatText(ours, sizeof(ours), c.format, c.value);
        std::snprintf(theirs, sizeof(theirs), c.format, c.value);
        EXPECT_STREQ(ours, theirs);
    }
    char text[64];
    FormatText(text, sizeof(text), "[%s|%-5s|%5s|%c|%%]", "ab", "cd", "ef", 'Z');
    EXPECT_STREQ(text, "[ab|cd   |   ef|Z|%]");
}

TEST(FormatText, NeverWritesPastItsBuffer) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof(buffer));
    // Of the 14 characters, 7 fit beside the terminator: "abcdef" and the first digit of 12345678.
    // The result counts what was written, unlike snprintf, which would return 14. The 'x' at index
    // 8 shows that the limit of 8 was kept.
    const size_t length = FormatText(buffer, 8, "%s%08X", "abcdef", 0x12345678u);
    EXPECT_EQ(length, 7u);
    EXPECT_STREQ(buffer, "abcdef1");
    EXPECT_EQ(buffer[8], 'x');
    // A size of 1 has room for the terminator alone.
    EXPECT_EQ(FormatText(buffer, 1, "%s", "abc"), 0u);
    EXPECT_STREQ(buffer, "");
    // A huge width is cut by the buffer, not honoured.
    EXPECT_EQ(FormatText(buffer, sizeof(buffer), "%99999999d", 1), sizeof(buffer) - 1);
}

TEST(LineWriter, WritesExactlyTheFormattedLengthOncePerPiece) {
    StringSink sink;
    LineWriter writer(sink);
    writer.Print("EAX=%08X\r\n", 0xABCu);
    writer.Write("\r\n", 2);
    EXPECT_EQ(sink.Text(), std::string("EAX=00000ABC\r\n\r\n"));
    EXPECT_EQ(sink.Writes(), 2);

    // A piece longer than the buffer is cut to it, never beyond.
    sink.Clear();
    std::string huge(5000, 'a');
    writer.Print("%s", huge.c_str());
    EXPECT_EQ(sink.Text().size(), LineWriter::kCapacity - 1);
}
