/*
 * Checks the opening parts of a crash report as exact text: the separator with its time, the
 * one-line summary, the register block and the fixed table of exception names. The summary is
 * formatted into a caller's buffer, and the same buffer then feeds both the event text and the log
 * line, so its ending has to suit a sentence that follows it.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestSink.h"
#include "report/ExceptionName.h"
#include "report/ReportHead.h"

using namespace zkexhand;

// Only the time has fixed widths: the hour is padded to two with a blank, minutes and seconds to
// two with zeros, milliseconds to three with zeros.
TEST(ReportHead, SeparatorPadsHourWithSpaceAndLeavesDateUnpadded) {
    StringSink sink;
    LineWriter writer(sink);
    WriteSeparator(writer, LocalTime{2004, 3, 7, 9, 5, 3, 42});
    EXPECT_EQ(sink.Text(), "\r\n\r\n=========================\r\n3/7/2004  9:05:03:042\r\n");
    sink.Clear();
    WriteSeparator(writer, LocalTime{2026, 12, 22, 23, 59, 0, 999});
    EXPECT_EQ(sink.Text(), "\r\n\r\n=========================\r\n12/22/2026 23:59:00:999\r\n");
}

// The summary ends in a comma and a blank so that the event sentence can be joined directly to it.
// An empty summary leaves that sentence alone.
TEST(ReportHead, SummaryAndEventTextAsTheLogAndTheEventShowThem) {
    char summary[kSummaryCapacity];
    const size_t length = FormatSummary(summary, sizeof(summary), 0xC0000005, "ACCESS_VIOLATION", 0x0040102F,
                                        SectionOffset{1, 0x2F}, R"(C:\Apps\Tool\tool.exe)");
    const std::string expected =
        R"(C0000005 (ACCESS_VIOLATION), Address 0040102F (01:0000002F), Faulting module is C:\Apps\Tool\tool.exe, )";
    EXPECT_EQ(std::string(summary, length), expected);

    char event[kEventTextCapacity];
    FormatEventText(event, sizeof(event), summary, R"(C:\Apps\Tool\Quorvel.ZKE)");
    EXPECT_EQ(
        std::string(event),
        expected + R"(Information on this exception can be found in the file C:\Apps\Tool\Quorvel.ZKE)");
    FormatEventText(event, sizeof(event), "", "C:\\x.ZKE");
    EXPECT_STREQ(event, "Information on this exception can be found in the file C:\\x.ZKE");

    StringSink sink;
    LineWriter writer(sink);
    // The length decides what is written, not the terminator: the buffer still holds the full
    // summary here.
    WriteSummary(writer, summary, 0);
    EXPECT_EQ(sink.Text(), "\r\n") << "no logical address: a bare line end";
}

// The fixed wording takes 40 characters, the code, address and offset 8 digits each, and the
// section 4. With the name and module that makes 838, so the buffer needs at least 839 with the
// terminator. The closing comma and blank show that nothing was cut.
TEST(ReportHead, SummaryHoldsTheLongestNameAndModule) {
    const std::string name(511, 'N');
    const std::string module(259, 'M');
    char summary[kSummaryCapacity];
    const size_t length = FormatSummary(summary, sizeof(summary), 0xE0000001, name.c_str(), 0xFFFFFFFF,
                                        SectionOffset{0xFFFF, 0xFFFFFFFF}, module.c_str());
    EXPECT_EQ(length, 40u + 3 * 8 + 4 + 511 + 259);
    EXPECT_EQ(std::string(summary + length - 2), ", ");
}

TEST(ReportHead, RegisterBlock) {
    // Values are given in the structure's own order, which differs from the printed one: EIP comes
    // before CS, and ESP before SS.
    const RegisterSet r{0,          0x7FFDF000, 0x0012FF60, 1,    0,    0x0012FF80, 0x0040102F, 0x1B,
                        0x0012FF3C, 0x23,       0x0012FF80, 0x23, 0x23, 0x38,       0,          0x00010246};
    StringSink sink;
    LineWriter writer(sink);
    WriteRegisters(writer, r);
    EXPECT_EQ(
        sink.Text(),
        "EAX=00000000\r\nEBX=7FFDF000\r\nECX=0012FF60\r\nEDX=00000001\r\nESI=00000000\r\nEDI=0012FF80\r\n"
        "CS:EIP=001B:0040102F\r\n"
        "SS:ESP=0023:0012FF3C  EBP=0012FF80\r\n"
        "DS=0023  ES=0023  FS=0038  GS=0000\r\n"
        "Flags=00010246\r\n");
    EXPECT_EQ(sink.Writes(), 5);
}

// No severity or flag bits are masked off before the lookup: 0xC0000005 with bit 0x10000000 added
// is 0xD0000005 and has no name, and neither has 0x40000005. A code outside the table gives null,
// not an empty string.
TEST(ExceptionName, FixedTableMatchesWholeCodes) {
    struct Case {
        uint32_t code;
        const char* name;
    };
    constexpr Case kCases[] = {
        {0xC0000005, "ACCESS_VIOLATION"},
        {0xC00000FD, "STACK_OVERFLOW"},
        {0x80000003, "BREAKPOINT"},
        {0xC0000094, "INT_DIVIDE_BY_ZERO"},
        {0x80000001, "GUARD_PAGE"},
        {0xC0000007, nullptr},
        {0x40000005, nullptr},
        {0xC0000005 | 0x10000000, nullptr},
        {0, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.code);
        const char* name = FixedExceptionName(c.code);
        if (c.name == nullptr)
            EXPECT_EQ(name, nullptr);
        else
            EXPECT_STREQ(name, c.name);
    }
}
