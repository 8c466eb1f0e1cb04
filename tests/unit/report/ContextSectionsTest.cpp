/*
 * Writes the annotation, breadcrumb and attached-file sections of a report and reads them back, so
 * that writer and reader are held to the same format. The section text is appended to a sample
 * report and passed to ReadReport, whose parsed context is compared with the original values. Text
 * that resembles the report's own syntax has to survive the trip, and malformed sections have to
 * be refused with an error that names a line.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestSink.h"
#include "base/EscapedTextWriter.h"
#include "base/ReportFormat.h"
#include "reader/ReportReader.h"
#include "reader/SampleReport.h"
#include "report/ContextSections.h"

namespace {

// The lengths, not a terminator, say how much of each array is used. The copies have no bounds
// check, so key and value must fit the arrays of CrashAnnotation; the cut flag is only recorded
// and shortens nothing.
CrashAnnotation MakeAnnotation(const std::string& key, const std::string& value, bool cut = false) {
    CrashAnnotation a = {};
    std::memcpy(a.key, key.data(), key.size());
    a.keyLength = static_cast<uint32_t>(key.size());
    std::memcpy(a.value, value.data(), value.size());
    a.valueLength = static_cast<uint32_t>(value.size());
    a.cut = cut;
    return a;
}

CrashBreadcrumb MakeBreadcrumb(const std::string& text, uint32_t thread, bool cut = false) {
    CrashBreadcrumb b = {};
    // One-digit parts and 42 milliseconds make the padding visible: the time must read back as
    // 2027-01-03 09:05:07.042.
    b.time = LocalTime{2027, 1, 3, 9, 5, 7, 42};
    b.thread = thread;
    std::memcpy(b.text, text.data(), text.size());
    b.length = static_cast<uint32_t>(text.size());
    b.cut = cut;
    return b;
}

// The sample report with text after its System section, read strictly.
bool ReadWithTail(const std::string& after, Report* report, std::string* error) {
    const std::string text = Sections().Text() + after;
    return ReadReport(text.data(), text.size(), 1, report, error);
}

// Feeds the text in chunks of the given size, the last one possibly shorter. The size must not be
// 0, or the loop would never advance.
std::string Escaped(const std::string& text, EscapedTextWriter::Mode mode, size_t piece) {
    StringSink sink;
    LineWriter writer(sink);
    {
        // The inner block destroys the writer before the sink is read. Put cannot know which chunk
        // is the last, so a held-back CR and the closing line end come out only on destruction.
        EscapedTextWriter out(writer, mode, kTailIndent);
        for (size_t at = 0; at < text.size(); at += piece)
            out.Put(text.data() + at, std::min(piece, text.size() - at));
    }
    return sink.Text();
}

// Keys and values that look like the report's own marks must read back as they were given.
struct TextCase {
    const char* key;
    const char* value;
};
// Covers the divider inside a key, line breaks and control bytes, text shaped like a bracketed
// note, text shaped like an escape, blanks at either end, an empty value and bytes above 0x7F.
const TextCase kTextCases[] = {
    {"plugin", "scanner"},
    {"a=b", "c=d=e"},
    {"line\r\nend", "tab\there\x01\x7F"},
    {"(note)", "(not a note)"},
    {"<U+0041>", "<U+0041> <U <U+ <<U+"},
    {" lead", "  trailing  "},
    {"k", ""},
    {"\xC3\xA9t\xC3\xA9", "\x85\xFF bytes above 0x7F"},
};

TEST(ContextSections, AnnotationsAndBreadcrumbsReadBackAsGiven) {
    StringSink sink;
    LineWriter writer(sink);
    writer.Write(kAnnotationsOpening.text);
    for (const TextCase& c : kTextCases) WriteAnnotationLine(writer, MakeAnnotation(c.key, c.value));
    // Exactly as long as the bound and flagged as cut, so the reader has to recover the flag
    // without taking the cut mark into the value: the size checked below is still
    // kAnnotationValueBytes.
    WriteAnnotationLine(writer, MakeAnnotation("long", std::string(kAnnotationValueBytes, 'v'), true));
    WriteBeingChangedNote(writer, "an annotation");
    writer.Write(kBreadcrumbsOpening.text);
    for (const TextCase& c : kTextCases) WriteBreadcrumbLine(writer, MakeBreadcrumb(c.value, 77));
    WriteBreadcrumbLine(writer, MakeBreadcrumb(std::string(kBreadcrumbBytes, 'b'), 78, true));
    WriteBeingChangedNote(writer, "a breadcrumb");

    Report report;
    std::string error;
    ASSERT_TRUE(ReadWithTail(sink.Text(), &report, &error)) << error << "\n" << sink.Text();
    const ContextSections& context = report.parsed.context;
    ASSERT_TRUE(context.hasAnnotations);
    ASSERT_EQ(context.annotations.size(), std::size(kTextCases) + 1);
    ASSERT_EQ(context.breadcrumbs.size(), std::size(kTextCases) + 1);
    for (size_t i = 0; i < std::size(kTextCases); ++i) {
        SCOPED_TRACE(kTextCases[i].key);
        EXPECT_EQ(context.annotations[i].key, kTextCases[i].key);
        EXPECT_EQ(context.annotations[i].value, kTextCases[i].value);
        EXPECT_FALSE(context.annotations[i].cut);
        EXPECT_EQ(context.breadcrumbs[i].text, kTextCases[i].value);
        EXPECT_EQ(context.breadcrumbs[i].thread, 77u);
        EXPECT_EQ(context.breadcrumbs[i].time, "2027-01-03 09:05:07.042");
    }
    EXPECT_TRUE(context.annotations.back().cut);
    EXPECT_EQ(context.annotations.back().value.size(), kAnnotationValueBytes);
    EXPECT_TRUE(context.breadcrumbs.back().cut);
    // One note was written in each section. They are counted together and do not appear as
    // entries, so the sizes above stay at the cases plus the one long entry.
    EXPECT_EQ(context.beingChanged, 2u);
    // No line of the sections is longer than the writer's buffer allows for a value of its bound.
    EXPECT_EQ(sink.Text().find("\n\n"), std::string::npos);
}

TEST(ContextSections, TailLinesAreTheSameWhateverPiecesTheyComeIn) {
    // Mixes CR LF, bare LF, an empty line, a lone CR, an escape look-alike and a control byte. It
    // ends in "<U" and a CR, so the end of the text arrives while both could still be the start of
    // something longer.
    const std::string tail = "first\r\nsecond\n\nthird\rcr<U+0041>\r\n\x1B[0m<U\r";
    const std::string whole = Escaped(tail, EscapedTextWriter::kLines, tail.size());
    // CR LF and LF both end a line, while a lone CR is escaped. The '<' is escaped only where "U+"
    // follows, so "<U" before the final CR stays as it is.
    EXPECT_EQ(whole,
              "        first\r\n        second\r\n        \r\n        third<U+000D>cr<U+003C>U+0041>\r\n"
              "        <U+001B>[0m<U<U+000D>\r\n");
    // Sizes from one byte upwards split CR LF and "<U+" at different points, so the writer must
    // carry its state from one Put to the next.
    for (size_t piece = 1; piece < tail.size(); ++piece) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(Escaped(tail, EscapedTextWriter::kLines, piece), whole);
    }

    StringSink sink;
    LineWriter writer(sink);
    writer.Write(kAttachedFilesOpening.text);
    // The file size does not fit in 32 bits, which checks that it is kept at full width. The tail
    // length counts the raw bytes, not the longer escaped text.
    WriteAttachedFileHead(writer, "C:\\app\\app.log", 5000000000ull, static_cast<uint32_t>(tail.size()));
    writer.Write(whole.data(), whole.size());
    WriteAttachedFileNotRead(writer, "C:\\app\\gone.log", "it cannot be opened, status C0000034");
    WriteAttachedFileHead(writer, "C:\\app\\empty.log", 0, 0);
    Report report;
    std::string error;
    ASSERT_TRUE(ReadWithTail(sink.Text(), &report, &error)) << error << "\n" << sink.Text();
    const auto& files = report.parsed.context.attachedFiles;
    ASSERT_EQ(files.size(), 3u);
    EXPECT_TRUE(files[0].read);
    EXPECT_EQ(files[0].path, "C:\\app\\app.log");
    EXPECT_EQ(files[0].size, 5000000000ull);
    // Line ends come back as a single LF and the escaped CRs as themselves. The last LF was not in
    // the tail: it comes from the line end that closes the final written line.
    EXPECT_EQ(files[0].tail, "first\nsecond\n\nthird\rcr<U+0041>\n\x1B[0m<U\r\n");
    EXPECT_FALSE(files[1].read);
    EXPECT_EQ(files[1].why, "it cannot be opened, status C0000034");
    EXPECT_TRUE(files[2].read);
    EXPECT_EQ(files[2].tail, "");
}

// Lines that the sections cannot hold are refused with their line, not taken for something.
TEST(ContextSections, ReaderRefusesMalformedLines) {
    // Each entry breaks one rule, such as a two-digit hour, a numeric thread id, a size line
    // before the tail, or a tail no longer than its file: 11 bytes cannot come from 10.
    const char* const kBad[] = {
        "\r\nAnnotations:\r\n    no divider\r\n",
        "\r\nAnnotations:\r\n    =value without key\r\n",
        "\r\nBreadcrumbs:\r\n    2027-01-03 9:05:07.042 thread 1: short hour\r\n",
        "\r\nBreadcrumbs:\r\n    2027-01-03 09:05:07.042 thread x: no id\r\n",
        "\r\nAttached Files:\r\n    File: C:\\a.log\r\n        tail without a size line\r\n",
        "\r\nAttached Files:\r\n    File: C:\\a.log\r\n    Size: 10 bytes, the last 11 follow\r\n",
        "\r\nBreadcrumbs:\r\n\r\nAnnotations:\r\n    k=v\r\n",  // out of order
    };
    for (const char* bad : kBad) {
        SCOPED_TRACE(bad);
        Report report;
        std::string error;
        EXPECT_FALSE(ReadWithTail(bad, &report, &error));
        EXPECT_NE(error.find("line "), std::string::npos) << error;
    }
}

}  // namespace
