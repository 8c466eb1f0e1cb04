#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "reader/ReportReader.h"
#include "reader/SampleReport.h"

// Small hand-made reports for the format's edge cases; the end-to-end tests read real ones.

namespace {

bool Read(const std::string& text, Report* report, std::string* error) {
    return ReadReport(text.data(), text.size(), 1, report, error);
}

// Inserts line before the index-th line of lines (negative: counted from the end).
void InsertAt(Lines& lines, int index, const std::string& line) {
    const int at = index < 0 ? static_cast<int>(lines.size()) + index : index;
    lines.insert(lines.begin() + at, line);
}

std::vector<std::string> CutSections(const ReportBody& body) {
    std::vector<std::string> sections;
    for (const CutLine& cut : body.cuts) sections.push_back(cut.section);
    return sections;
}

}  // namespace

TEST(ReportReader, ReadsEverySectionOfAWholeReport) {
    Report report;
    std::string error;
    ASSERT_TRUE(Read(Sections().Text(), &report, &error)) << error;
    EXPECT_EQ(report.summary.code, 0xC0000005u);
    EXPECT_EQ(report.summary.section, "01");
    EXPECT_EQ(report.summary.module, "Z:\\app\\Host.exe");
    EXPECT_EQ(report.eip, 0x004015B3u);
    const ReportBody& body = report.parsed;
    EXPECT_EQ(body.listing.size(), 3u);
    ASSERT_EQ(body.frames.size(), 2u);
    EXPECT_EQ(body.frames[0].symbol, "ApplyDiscount");
    EXPECT_EQ(body.frames[0].exportName, "Start");
    EXPECT_EQ(body.frames[0].dump.size(), 2u);
    EXPECT_EQ(body.frames[1].offset, 0x5C5u);
    EXPECT_FALSE(body.frames[1].hasSymbol);
    ASSERT_EQ(body.versions.size(), 2u);
    EXPECT_TRUE(body.versions[1].HasLine("    File Type: Application"));
    EXPECT_TRUE(body.cuts.empty());
    EXPECT_TRUE(body.hasCause);
    EXPECT_EQ(body.cause, "C++ exception: class order_error");

    ASSERT_TRUE(body.scan.present);
    EXPECT_FALSE(body.scan.espOutside);
    ASSERT_EQ(body.scan.lines.size(), 3u);
    const ScanLine& first = body.scan.lines[0];
    EXPECT_EQ(first.stackAddress, 0x0063FE4Cu);
    EXPECT_EQ(first.value, 0x004015C5u);
    EXPECT_EQ(first.section, 1u);
    EXPECT_EQ(first.offset, 0x5C5u);
    EXPECT_EQ(first.module, "Z:\\app\\Host.exe");
    EXPECT_TRUE(first.hasName);
    EXPECT_EQ(first.name, "ApplyDiscount");
    EXPECT_EQ(first.nameOffset, 0x15u);
    EXPECT_EQ(first.repeatLines, 0u);
    EXPECT_FALSE(body.scan.lines[1].hasName);
    EXPECT_EQ(body.scan.lines[1].repeatLines, 2u);
    EXPECT_EQ(body.scan.lines[1].repeatTimes, 5u);
    EXPECT_EQ(body.scan.lines[2].skippedBefore, 1048576u);
    EXPECT_EQ(body.scan.lines[1].skippedBefore, 0u);
}

TEST(ReportReader, OldReportsWithoutCauseOrScanStayValid) {
    Sections old;
    old.cause.clear();
    old.scan.clear();
    Report report;
    std::string error;
    ASSERT_TRUE(Read(old.Text(), &report, &error)) << error;
    EXPECT_FALSE(report.parsed.hasCause);
    EXPECT_FALSE(report.parsed.scan.present);
    // The scan without a cause is a report of the new layout too.
    Sections noCause;
    noCause.cause.clear();
    ASSERT_TRUE(Read(noCause.Text(), &report, &error)) << error;
    EXPECT_TRUE(report.parsed.scan.present);
}

struct CutCase {
    const char* name;
    std::function<void(Sections&)> change;
    std::vector<std::string> cuts;  // expected sections, empty when the report must be rejected
    std::function<void(const ReportBody&)> check;
};

TEST(ReportReader, CutLinesWhereTheyMayStand) {
    const auto none = [](const ReportBody&) {};
    const std::vector<CutCase> cases = {
        {"two cuts of the head, then the listing",
         [](Sections& s) {
             InsertAt(s.listing, 0, kCut);
             InsertAt(s.listing, 0, kCut);
         },
         {"head", "head"},
         [](const ReportBody& b) { EXPECT_EQ(b.listing.size(), 3u); }},
        {"the listing cut in place of the listing",
         [](Sections& s) { s.listing = {kCut}; },
         {"listing"},
         [](const ReportBody& b) { EXPECT_TRUE(b.listing.empty()); }},
        {"a head cut and the listing cut",
         [](Sections& s) {
             s.listing = {kCut, kCut};
         },
         {"head", "listing"},
         none},
        {"the listing cut after a whole listing",
         [](Sections& s) { s.listing.push_back(kCut); },
         {"listing"},
         none},
        {"three cuts before the listing",
         [](Sections& s) {
             for (int i = 0; i < 3; ++i) InsertAt(s.listing, 0, kCut);
         },
         {},
         none},
        {"a cut inside the listing", [](Sections& s) { InsertAt(s.listing, 1, kCut); }, {}, none},
        {"a listing absent with no cut", [](Sections& s) { s.listing.clear(); }, {}, none},
        {"the walk cut after a frame's Filename line, then the frame-pointer walk",
         [](Sections& s) {
             const Lines one = FrameOne();
             s.stack = Sections::Join({{"", "Call stack:", "Address   Frame"},
                                       Lines(one.begin(), one.begin() + 2),
                                       {kCut, "", "Call stack:", "Address   Frame"},
                                       FrameOne(),
                                       FrameTwo()});
         },
         {"call stack"},
         [](const ReportBody& b) {
             ASSERT_EQ(b.frames.size(), 1u);
             EXPECT_TRUE(b.frames[0].cut);
             EXPECT_EQ(b.frames[0].filename, "Z:\\app\\Host.exe");
             EXPECT_EQ(b.fallbackFrames.size(), 2u);
         }},
        {"the walk cut after a dump line, no second walk",
         [](Sections& s) {
             s.stack.resize(s.stack.size() - FrameTwo().size());
             s.stack.push_back(kCut);
         },
         {"call stack"},
         [](const ReportBody& b) {
             ASSERT_EQ(b.frames.size(), 1u);
             EXPECT_EQ(b.frames[0].dump.size(), 2u);
             EXPECT_TRUE(b.fallbackFrames.empty());
         }},
        {"the walk cut before its first frame",
         [](Sections& s) {
             s.stack = {"", "Call stack:", "Address   Frame", kCut};
         },
         {"call stack"},
         [](const ReportBody& b) { EXPECT_TRUE(b.frames.empty()); }},
        {"a frame listing cut in its middle", [](Sections& s) { InsertAt(s.stack, 9, kCut); }, {}, none},
        {"a second walk after a whole one",
         [](Sections& s) {
             s.stack = Sections::Join({s.stack, {"", "Call stack:", "Address   Frame"}, FrameTwo()});
         },
         {},
         none},
        {"a version block cut after a key, the next block follows",
         [](Sections& s) {
             const Lines block = VersionBlockLines("Z:\\app\\Host.exe");
             s.versions = Sections::Join({{"", "File Version Data:"},
                                          Lines(block.begin(), block.begin() + 2),
                                          {kCut},
                                          VersionBlockLines("C:\\windows\\system32\\kernel32.dll")});
         },
         {"version data"},
         [](const ReportBody& b) {
             ASSERT_EQ(b.versions.size(), 2u);
             EXPECT_TRUE(b.versions[0].cut);
             EXPECT_EQ(b.versions[0].lines.size(), 1u);
             EXPECT_FALSE(b.versions[1].cut);
         }},
        {"a version block cut after its last line",
         [](Sections& s) { s.versions.push_back(kCut); },
         {"version data"},
         [](const ReportBody& b) { EXPECT_TRUE(b.versions[1].cut); }},
        {"the cause cut in place of its line",
         [](Sections& s) { s.cause.back() = kCut; },
         {"cause"},
         [](const ReportBody& b) { EXPECT_FALSE(b.hasCause); }},
        {"the scan cut after its first line",
         [](Sections& s) {
             s.scan.resize(3);
             s.scan.push_back(kCut);
         },
         {"stack scan"},
         [](const ReportBody& b) { EXPECT_EQ(b.scan.lines.size(), 1u); }},
        {"a line after the scan's cut",
         [](Sections& s) {
             s.scan.resize(3);
             s.scan.push_back(kCut);
             s.scan.push_back(ScanLines().back());
         },
         {},
         none},
        {"cuts in every section at once",
         [](Sections& s) {
             s.listing.push_back(kCut);
             s.stack.push_back(kCut);
             s.versions.push_back(kCut);
             s.cause.push_back(kCut);
             s.scan.push_back(kCut);
         },
         {"listing", "call stack", "version data", "cause", "stack scan"},
         none},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sections sections;
        c.change(sections);
        Report report;
        std::string error;
        const bool read = Read(sections.Text(), &report, &error);
        if (c.cuts.empty()) {
            EXPECT_FALSE(read);
            continue;
        }
        ASSERT_TRUE(read) << error;
        EXPECT_EQ(CutSections(report.parsed), c.cuts);
        EXPECT_EQ(report.parsed.cuts[0].code, 0xC0000005u);
        EXPECT_EQ(report.parsed.cuts[0].address, 0x10001234u);
        c.check(report.parsed);
    }
}

TEST(ReportReader, ScanLineNamesAreTakenFromTheEnd) {
    struct NameCase {
        const char* tail;  // after "0063FE4C  004015C5  0001:000005C5  "
        const char* module;
        const char* name;  // null: no name
        uint32_t nameOffset;
    };
    const NameCase cases[] = {
        {"Z:\\My App\\Host.exe", "Z:\\My App\\Host.exe", nullptr, 0},
        {"Z:\\My  App\\Host.exe  Run+0x1F", "Z:\\My  App\\Host.exe", "Run", 0x1F},
        {"Z:\\a+0x1  b\\m.dll", "Z:\\a+0x1  b\\m.dll", nullptr, 0},
        {"Z:\\x  y+0x1 z.dll", "Z:\\x  y+0x1 z.dll", nullptr, 0},
        {"Z:\\m.dll  operator new+0x0", "Z:\\m.dll", "operator new", 0},
        {"Z:\\m.dll  f+0x1+0x2", "Z:\\m.dll", "f+0x1", 2},
        {"Z:\\m.dll  f+0x", "Z:\\m.dll  f+0x", nullptr, 0},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.tail);
        Sections sections;
        sections.scan = {"", "Stack Scan:", std::string("0063FE4C  004015C5  0001:000005C5  ") + c.tail};
        Report report;
        std::string error;
        ASSERT_TRUE(Read(sections.Text(), &report, &error)) << error;
        ASSERT_EQ(report.parsed.scan.lines.size(), 1u);
        const ScanLine& line = report.parsed.scan.lines[0];
        EXPECT_EQ(line.module, c.module);
        EXPECT_EQ(line.hasName, c.name != nullptr);
        if (c.name != nullptr) {
            EXPECT_EQ(line.name, c.name);
            EXPECT_EQ(line.nameOffset, c.nameOffset);
        }
    }
}

TEST(ReportReader, ScanNotes) {
    Report report;
    std::string error;
    Sections outside;
    outside.scan = {"", "Stack Scan:", "    (ESP 0063FE4C is outside the thread's stack)"};
    ASSERT_TRUE(Read(outside.Text(), &report, &error)) << error;
    EXPECT_TRUE(report.parsed.scan.espOutside);
    EXPECT_TRUE(report.parsed.scan.lines.empty());

    Sections empty;
    empty.scan = {"", "Stack Scan:"};
    ASSERT_TRUE(Read(empty.Text(), &report, &error)) << error;
    EXPECT_TRUE(report.parsed.scan.present);

    const std::vector<Lines> rejected = {
        {"    (ESP 0063FE4C is outside the thread's stack)", ScanLines()[0]},
        {ScanLines()[0], "    (ESP 0063FE4C is outside the thread's stack)"},
        {ScanLines()[0], "    (the 2 lines above repeat 5 more times)"},
        {"    (the 1 lines above repeat 5 more times)"},
        {ScanLines()[0], "    (the 0 lines above repeat 5 more times)"},
        {ScanLines()[0], "    (1048576 bytes of stack skipped)",
         "    (the 1 lines above repeat 5 more times)"},
        {"    (16 bytes of stack skipped)", ScanLines()[0], "    (16 bytes of stack skipped)",
         ScanLines()[4]},
        {ScanLines()[1], ScanLines()[0]},  // stack addresses fall
        {"0063FE4C  004015C5  0001:000005C5  "},
        {"0063FE4C  004015C5  01:000005C5  Z:\\app\\Host.exe"},
    };
    for (const Lines& lines : rejected) {
        SCOPED_TRACE(lines[0]);
        Sections s;
        s.scan = Sections::Join({{"", "Stack Scan:"}, lines});
        EXPECT_FALSE(Read(s.Text(), &report, &error));
    }
}

TEST(ReportReader, CauseLines) {
    Report report;
    std::string error;
    Sections abort;
    abort.cause.back() = "    abort() was called";
    ASSERT_TRUE(Read(abort.Text(), &report, &error)) << error;
    EXPECT_EQ(report.parsed.cause, "abort() was called");
    for (const char* bad : {"    C++ exception: ", "    abort()", "    something else"}) {
        SCOPED_TRACE(bad);
        Sections s;
        s.cause.back() = bad;
        EXPECT_FALSE(Read(s.Text(), &report, &error));
    }
    using Lines = std::vector<std::string>;
    const Lines accepted[] = {
        {"    abort() was called", "    C++ exception: order_error", "    what(): over limit",
         "    thrown at 00401D28  0001:00000D28  Z:\\app\\Host.exe  ThrowOrder+0x68"},
        {"    C++ exception: int", "    thrown at 00401D28  0001:00000D28  Z:\\app\\Host.exe"},
        {"    abort() was called", "    assertion failed: x == 1 (a.cpp:0)"},
        {"    abort() was called", "    assertion failed: a (b) (c:d) (C:\\src\\a.cpp:12)"},
        {"    read of address 00000010"},
        {"    write of address 00000020"},
        {"    execution of address 00000000",
         "    the code at 00000000 is in no module: a call through a bad pointer; called from "
         "0040160A  0001:0000060A  Z:\\app\\Host.exe  CallNull+0xA"},
        {"    the heap manager found its heap corrupted"},
        {"    invalid parameter: p in f (s.cpp:42)"},
        {"    invalid parameter:  in  (:0)"},
        {"    invalid parameter passed to the C runtime"},
        {"    pure virtual function call"},
        {"    abort() was called", "    (cut short by exception C0000005 at 00401000)"},
    };
    for (const Lines& lines : accepted) {
        SCOPED_TRACE(lines.back());
        Sections s;
        s.cause = Sections::Join({{"", "Cause:"}, lines});
        ASSERT_TRUE(Read(s.Text(), &report, &error)) << error;
        const bool cut = lines.back().find("(cut short") != std::string::npos;
        EXPECT_EQ(report.parsed.causeLines.size(), lines.size() - (cut ? 1 : 0));
        EXPECT_EQ(report.parsed.cause, lines[0].substr(4));
    }
    Sections thrown;
    thrown.cause = {"", "Cause:", "    C++ exception: int",
                    "    thrown at 00401D28  0001:00000D28  Z:\\app\\Host.exe  ThrowInt+0x2B"};
    ASSERT_TRUE(Read(thrown.Text(), &report, &error)) << error;
    ASSERT_TRUE(report.parsed.hasThrownAt);
    EXPECT_EQ(report.parsed.thrownAt.value, 0x401D28u);
    EXPECT_EQ(report.parsed.thrownAt.name, "ThrowInt");
    const Lines rejected[] = {
        {"    what(): x"},                                     // no thrown type before it
        {"    thrown at 00401D28  0001:00000D28  Z:\\a.exe"},  // likewise
        {"    C++ exception: int", "    thrown at 00401D28  01:00000D28  Z:\\a.exe"},
        {"    assertion failed: x == 1 (a.cpp:07)"},
        {"    assertion failed: x == 1"},
        {"    read of address 0010"},
        {"    fetch of address 00000010"},
        {"    the code at 00000000 is in no module: a call through a bad pointer; called from "},
        {"    invalid parameter: p in f (s.cpp:)"},
        {"    abort() was called", ""},
    };
    for (const Lines& lines : rejected) {
        SCOPED_TRACE(lines.back());
        Sections s;
        s.cause = Sections::Join({{"", "Cause:"}, lines});
        EXPECT_FALSE(Read(s.Text(), &report, &error));
    }
    Sections afterScan;  // Cause stands before Stack Scan
    afterScan.scan = Sections::Join({afterScan.scan, afterScan.cause});
    afterScan.cause.clear();
    EXPECT_FALSE(Read(afterScan.Text(), &report, &error));
}

TEST(ReportReader, BadLinesAreRejectedWithTheirLineNumber) {
    struct BadLine {
        size_t line;  // 1-based, in the whole report
        std::string text;
    };
    const Sections whole;
    const size_t listing = 16, stack = listing + 3, versions = stack + 3 + 11 + 5,
                 scan = versions + 2 + 20 + 3;
    const BadLine cases[] = {
        {4, "12/22/2026 24:52:11:368"},
        {12, "CS:EIP=0023:004015b3"},
        {listing + 1, "------> 004015b4 832805           sub     dword ptr [eax],0x5"},
        {stack + 5, "    Logical Address: 01:000005B3"},
        {stack + 12, "      0063FE40                                      C5 15 40 00   |              ..A."},
        {versions + 4, "    Unknownkey: x"},
        {scan + 3, "0063FE4C  004015C5  0001:000005C5"},
        {scan + 3, kCut + std::string(" ")},
    };
    for (const BadLine& c : cases) {
        SCOPED_TRACE(c.text);
        Lines lines =
            Sections::Join({whole.head, whole.listing, whole.stack, whole.versions, whole.cause, whole.scan});
        lines[c.line - 1] = c.text;
        std::string text;
        for (const std::string& line : lines) text += line + "\r\n";
        Report report;
        std::string error;
        EXPECT_FALSE(Read(text, &report, &error));
        EXPECT_EQ(error.rfind("line " + std::to_string(c.line) + ":", 0), 0u) << error;
    }
}

TEST(ReportReader, LogsSplitIntoReportsWithLogLineNumbers) {
    const std::string one = Sections().Text();
    std::vector<Report> reports;
    std::string error;
    ASSERT_TRUE(ReadReports(one + one, &reports, &error)) << error;
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].firstLine, reports[0].firstLine + reports[0].body.size() + 15);
    EXPECT_EQ(reports[1].text, one);

    Sections bad;
    bad.scan.back() = "garbage";
    const size_t lines = std::count(one.begin(), one.end(), '\n');
    EXPECT_FALSE(ReadReports(one + bad.Text(), &reports, &error));
    EXPECT_EQ(error.rfind("line " + std::to_string(2 * lines) + ":", 0), 0u) << error;

    for (const std::string& broken : {one.substr(0, one.size() - 1), "x\r\n" + one, one + "\n"}) {
        EXPECT_FALSE(ReadReports(broken, &reports, &error));
    }
}

// Bytes changed, cut out and copied in at random: each result is read or rejected with a line
// that exists, never read out of bounds (the native build runs this under the sanitizers).
TEST(ReportReader, MutatedReportsAreReadOrRejectedWithALine) {
    const std::string report = Sections().Text();
    std::mt19937 random(7);
    size_t rejected = 0;
    constexpr int kRuns = 3000;
    for (int i = 0; i < kRuns; ++i) {
        std::string text = report;
        for (int edits = 1 + static_cast<int>(random() % 4); edits > 0 && !text.empty(); --edits) {
            const size_t at = random() % text.size();
            const size_t length = 1 + random() % 40;
            switch (random() % 3) {
                case 0:
                    text[at] = static_cast<char>(random());
                    break;
                case 1:
                    text.erase(at, length);
                    break;
                default:
                    text.insert(at, text.substr(random() % text.size(), length));
                    break;
            }
        }
        Report read;
        std::string error;
        size_t line = 0;
        if (ReadReport(text.data(), text.size(), 1, &read, &error, &line)) continue;
        ++rejected;
        const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        EXPECT_GE(line, 1u) << error;
        EXPECT_LE(line, lines) << error;
    }
    EXPECT_GT(rejected, kRuns * 2 / 3u) << "most changes break the format";
}
