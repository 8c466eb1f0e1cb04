/*
 * Takes a made-up crash report as text, runs it through ReadReport or ReadReports, and checks the
 * parsed fields, the recorded cuts and notes, and the line number of an error. Most tests start
 * from a default Sections, whose parts are lists of lines, change one or more parts, and let
 * Text() turn the result into a report. Table-driven cases take a fresh Sections for each row, so
 * no change leaks into the next one. The later tests instead join the parts by hand, or edit the
 * finished text, to control exactly where a report stops and which line is wrong.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/ReportFormat.h"
#include "reader/ReportBodyReader.h"
#include "reader/ReportReader.h"
#include "reader/SampleReport.h"

using namespace zkexhand;

// Small hand-made reports for the format's edge cases; the end-to-end tests read real ones.

namespace {

// Passes 1 as the number of the first line, so that the "line N:" in an error counts from 1 within
// this text. The tests that predict line numbers depend on it.
bool Read(const std::string& text, Report* report, std::string* error) {
    return ReadReport(text.data(), text.size(), 1, report, error);
}

// Inserts line before the index-th line of lines (negative: counted from the end).
void InsertAt(Lines& lines, int index, const std::string& line) {
    // With 5 lines, index -1 gives 4, just before the last line; index 5 gives 5, which appends.
    // The result must lie between 0 and the size, or the iterator below leaves the vector.
    const int at = index < 0 ? static_cast<int>(lines.size()) + index : index;
    lines.insert(lines.begin() + at, line);
}

// Keeps the order of the cuts and their duplicates, so a comparison with {"head", "head"} also
// proves that two separate cuts were recorded.
std::vector<std::string> CutSections(const ReportBody& body) {
    std::vector<std::string> sections;
    for (const CutLine& cut : body.cuts) sections.push_back(cut.section);
    return sections;
}

}  // namespace

// Fixes what the default Sections holds. The other tests state their expectations relative to this
// report, so a change to the sample shows up here first.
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
    // The logical offset of this frame is the one the first scan line shows below: address
    // 0x004015C5 is 0x5C5 past 0x00401000, where section 1 of the host starts.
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
    // The offset counts from the start of the named function: 0x004015C5 less 0x15 puts
    // ApplyDiscount at 0x004015B0, three bytes before the EIP checked above.
    EXPECT_EQ(first.nameOffset, 0x15u);
    EXPECT_EQ(first.repeatLines, 0u);
    EXPECT_FALSE(body.scan.lines[1].hasName);
    // A repeat note is kept on the last line of the block it repeats. The block here is two lines
    // long, so the second line carries the 2 and the 5 while the first one keeps 0.
    EXPECT_EQ(body.scan.lines[1].repeatLines, 2u);
    EXPECT_EQ(body.scan.lines[1].repeatTimes, 5u);
    // A gap is kept on the line that follows it, as the number of stack bytes left out before that
    // line; without a gap the field stays 0.
    EXPECT_EQ(body.scan.lines[2].skippedBefore, 1048576u);
    EXPECT_EQ(body.scan.lines[1].skippedBefore, 0u);
}

// Clearing a part removes its heading along with its lines, which makes the section absent. That
// differs from a heading with nothing below it, which still counts as present.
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

// One change to a whole report and the cuts it must yield. Because an empty list stands for
// rejection, this table cannot express a report that is read without a cut; NoteCase has a
// separate flag for that. The check runs on accepted reports, after the cut list has been
// compared.
struct CutCase {
    const char* name;
    std::function<void(Sections&)> change;
    std::vector<std::string> cuts;  // expected sections, empty when the report must be rejected
    std::function<void(const ReportBody&)> check;
};

// A cut line carries no section name, so the reader has to work out the section from where the
// line stands. These cases fix that rule and the places where a cut makes the report invalid.
TEST(ReportReader, CutLinesWhereTheyMayStand) {
    const auto none = [](const ReportBody&) {};
    const std::vector<CutCase> cases = {
        {"two cuts of the head, then the listing",
         [](Sections& s) {
             // Both lines end up before the first listing line. With a whole listing still to come
             // they can't stand for the listing, so both are credited to the head.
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
             // No listing follows this time, so the last cut stands in for it and the one before
             // belongs to the head. A single cut in this place would be the listing's.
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
             // Two cuts may stand ahead of a whole listing, as the first case shows; the third
             // makes the report invalid.
             for (int i = 0; i < 3; ++i) InsertAt(s.listing, 0, kCut);
         },
         {},
         none},
        {"a cut inside the listing", [](Sections& s) { InsertAt(s.listing, 1, kCut); }, {}, none},
        {"a listing absent with no cut", [](Sections& s) { s.listing.clear(); }, {}, none},
        {"the walk cut after a frame's Filename line, then the frame-pointer walk",
         [](Sections& s) {
             // The first two lines of frame one reach as far as its Filename line. The cut ends
             // that walk inside the frame, and a second heading then starts another walk with both
             // frames whole.
             const Lines one = FrameOne();
             s.stack = Sections::Join({{"", "Call stack:", "Address   Frame"},
                                       Lines(one.begin(), one.begin() + 2),
                                       {kCut, "", "Call stack:", "Address   Frame"},
                                       FrameOne(),
                                       FrameTwo()});
         },
         {"call stack"},
         [](const ReportBody& b) {
             // The half-written frame is kept and marked as cut, with the fields read so far.
             // Frames under the second heading go to fallbackFrames, so the two walks are never
             // mixed.
             ASSERT_EQ(b.frames.size(), 1u);
             EXPECT_TRUE(b.frames[0].cut);
             EXPECT_EQ(b.frames[0].filename, "Z:\\app\\Host.exe");
             EXPECT_EQ(b.fallbackFrames.size(), 2u);
         }},
        {"the walk cut after a dump line, no second walk",
         [](Sections& s) {
             // Dropping as many lines as frame two has leaves the section ending on frame one's
             // last dump line. The cut therefore falls between frames, and frame one keeps both
             // dump lines.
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
             // The first walk is complete here. A second one is accepted after a walk that was cut
             // or skipped, not after a whole one.
             s.stack = Sections::Join({s.stack, {"", "Call stack:", "Address   Frame"}, FrameTwo()});
         },
         {},
         none},
        {"a version block cut after a key, the next block follows",
         [](Sections& s) {
             // The first two lines of a block are its file line and one key, which is why one line
             // is expected in the cut block below.
             const Lines block = VersionBlockLines("Z:\\app\\Host.exe");
             s.versions = Sections::Join({{"", "File Version Data:"},
                                          Lines(block.begin(), block.begin() + 2),
                                          {kCut},
                                          VersionBlockLines("C:\\windows\\system32\\kernel32.dll")});
         },
         {"version data"},
         [](const ReportBody& b) {
             // A cut ends its own block and not the section: the next file's block is still read,
             // and it is not marked as cut.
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
             // Three lines remain: the blank line, the heading and the first scan line.
             s.scan.resize(3);
             s.scan.push_back(kCut);
         },
         {"stack scan"},
         [](const ReportBody& b) { EXPECT_EQ(b.scan.lines.size(), 1u); }},
        {"a line after the scan's cut",
         [](Sections& s) {
             s.scan.resize(3);
             s.scan.push_back(kCut);
             // The last scan line would be valid by itself. It is wrong here because a cut ends
             // the scan, unlike a cut in a version block, after which another block may follow.
             s.scan.push_back(ScanLines().back());
         },
         {},
         none},
        {"cuts in every section at once",
         [](Sections& s) {
             // Each cut comes after the whole content of its section, and the expected list
             // follows the order of the sections in the report.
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
        // A rejected report has no parsed body worth checking, so the loop moves on before any
        // field is looked at.
        if (c.cuts.empty()) {
            EXPECT_FALSE(read);
            continue;
        }
        // Must stop the test on failure, since the lines below index the first cut.
        ASSERT_TRUE(read) << error;
        EXPECT_EQ(CutSections(report.parsed), c.cuts);
        // The code and address come from the text of kCut. Checking the first cut is enough
        // because every case inserts that same line.
        EXPECT_EQ(report.parsed.cuts[0].code, 0xC0000005u);
        EXPECT_EQ(report.parsed.cuts[0].address, 0x10001234u);
        c.check(report.parsed);
    }
}

// The notes a walk writes where it stops short: a frame's dump cut to its bound, a frame met
// again, a part of a section skipped because another thread held a lock.
TEST(ReportReader, WalkNotesWhereTheyMayStand) {
    // The note on hidden dump bytes is indented by six spaces like a dump line, since it belongs
    // to the dump. The others have four, the indent of the notes about a walk.
    const std::string kHidden = "      (4096 more bytes of this frame not shown)";
    const std::string kRepeat = "    (the frame at 0063FE58 repeats: walk ended)";
    const std::string kSkip = "    (IMAGEHLP walk skipped: the loader lock is held by thread 36)";
    const std::string kFolded = "    (the frame above repeats 65262 more times)";
    const std::string kBound = "    (walk stopped at 256 frames)";
    // A note can be valid without any cut being recorded, so whether the report is read is stated
    // outright here instead of being derived from a list of cuts.
    struct NoteCase {
        const char* name;
        std::function<void(Sections&)> change;
        bool valid;
        std::function<void(const ReportBody&)> check;
    };
    const auto none = [](const ReportBody&) {};
    // An insertion at this index falls between the two frames. One less puts the line before frame
    // one's last dump line, which is how the cases below break into an unfinished dump.
    const size_t frameOneEnd = 3 + FrameOne().size();  // the headings, then frame one
    const std::vector<NoteCase> cases = {
        {"a dump cut to its bound",
         [&](Sections& s) { s.stack.insert(s.stack.begin() + frameOneEnd, kHidden); }, true,
         [](const ReportBody& b) {
             // The byte count goes to the frame whose dump it closes. Both dump lines ahead of it
             // are kept, and the next frame starts again at 0.
             ASSERT_EQ(b.frames.size(), 2u);
             EXPECT_EQ(b.frames[0].dumpHidden, 4096u);
             EXPECT_EQ(b.frames[0].dump.size(), 2u);
             EXPECT_EQ(b.frames[1].dumpHidden, 0u);
         }},
        {"the note with no dump line before it",
         [&](Sections& s) {
             // Frame two has no dump, so the note has nothing to be the rest of.
             s.stack = Sections::Join({{"", "Call stack:", "Address   Frame"}, FrameTwo(), {kHidden}});
         },
         false, none},
        {"a dump line after the note",
         [&](Sections& s) { s.stack.insert(s.stack.begin() + frameOneEnd - 1, kHidden); }, false, none},
        {"the walk ended at a repeated frame", [&](Sections& s) { s.stack.push_back(kRepeat); }, true,
         [](const ReportBody& b) {
             // The note is attached to the last frame before it. The address is that of the frame
             // met again, read from the note as hexadecimal.
             ASSERT_EQ(b.frames.size(), 2u);
             EXPECT_TRUE(b.frames[1].repeatEnds);
             EXPECT_EQ(b.frames[1].repeatedFrame, 0x0063FE58u);
             EXPECT_FALSE(b.frames[0].repeatEnds);
         }},
        {"a frame after the repeat note",
         [&](Sections& s) { s.stack.insert(s.stack.begin() + frameOneEnd, kRepeat); }, false, none},
        {"frames folded into a block, then the next block",
         [&](Sections& s) { s.stack.insert(s.stack.begin() + frameOneEnd, kFolded); }, true,
         [](const ReportBody& b) {
             // Folding does not end the walk: the count stays with the frame above the note, and
             // the next block is read as an ordinary frame.
             ASSERT_EQ(b.frames.size(), 2u);
             EXPECT_EQ(b.frames[0].repeatsAfter, 65262u);
             EXPECT_EQ(b.frames[1].repeatsAfter, 0u);
         }},
        {"the walk stopped at its bound after folded frames",
         [&](Sections& s) {
             // The order matters: the count belongs to the frame above it, while the bound ends
             // the walk and so comes last.
             s.stack.push_back(kFolded);
             s.stack.push_back(kBound);
         },
         true,
         [](const ReportBody& b) {
             ASSERT_EQ(b.frames.size(), 2u);
             EXPECT_EQ(b.frames[1].repeatsAfter, 65262u);
             EXPECT_TRUE(b.frames[1].walkStops);
             EXPECT_EQ(b.frames[1].walkStoppedAt, 256u);
             EXPECT_FALSE(b.frames[0].walkStops);
         }},
        {"folded frames, then a repeated frame",
         [&](Sections& s) {
             // Here too the count comes before the line that ends the walk.
             s.stack.push_back(kFolded);
             s.stack.push_back(kRepeat);
         },
         true, [](const ReportBody& b) { EXPECT_TRUE(b.frames.at(1).repeatEnds); }},
        {"a frame after the bound's line",
         [&](Sections& s) { s.stack.insert(s.stack.begin() + frameOneEnd, kBound); }, false, none},
        {"the count before the dump ends",
         [&](Sections& s) { s.stack.insert(s.stack.begin() + frameOneEnd - 1, kFolded); }, false, none},
        {"the count twice",
         [&](Sections& s) {
             // A frame takes one count, so a second one directly after the first makes the report
             // invalid.
             s.stack.push_back(kFolded);
             s.stack.push_back(kFolded);
         },
         false, none},
        {"the IMAGEHLP walk skipped, then the frame-pointer walk",
         [&](Sections& s) {
             // The skip note stands where the first walk's frames would be, and the next heading
             // opens the second walk, much as after a cut.
             s.stack = Sections::Join(
                 {{"", "Call stack:", "Address   Frame", kSkip, "", "Call stack:", "Address   Frame"},
                  FrameOne(),
                  FrameTwo()});
         },
         true,
         [](const ReportBody& b) {
             // The frames still go to fallbackFrames although the first walk has none. A skip is
             // recorded in its own list and leaves the list of cuts empty.
             EXPECT_TRUE(b.frames.empty());
             EXPECT_EQ(b.fallbackFrames.size(), 2u);
             ASSERT_EQ(b.skips.size(), 1u);
             EXPECT_EQ(b.skips[0].section, "call stack");
             EXPECT_EQ(b.skips[0].what, "IMAGEHLP walk");
             // The article is dropped from the lock's name: "the loader lock" in the note becomes
             // "loader lock".
             EXPECT_EQ(b.skips[0].lock, "loader lock");
             EXPECT_EQ(b.skips[0].thread, 36u);
             EXPECT_TRUE(b.cuts.empty());
         }},
        {"the IMAGEHLP walk skipped for want of address space, then the frame-pointer walk",
         [&](Sections& s) {
             s.stack = Sections::Join({{"", "Call stack:", "Address   Frame",
                                        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line
                                        "    (Call stack by IMAGEHLP skipped: the largest free block of "
                                        "address space is 16384 KiB)",
                                        "", "Call stack:", "Address   Frame"},
                                       FrameOne(),
                                       FrameTwo()});
         },
         true,
         [](const ReportBody& b) {
             EXPECT_EQ(b.fallbackFrames.size(), 2u);
             ASSERT_EQ(b.skips.size(), 1u);
             // This form of the note names no lock and no thread. The forRoom flag tells it from
             // the other one, and the size is read in KiB.
             EXPECT_EQ(b.skips[0].what, "Call stack by IMAGEHLP");
             EXPECT_TRUE(b.skips[0].forRoom);
             EXPECT_EQ(b.skips[0].largestFreeKiB, 16384u);
             EXPECT_EQ(b.skips[0].lock, "");
         }},
        {"a room skip line with no size",
         [&](Sections& s) {
             // Index 3 is the first place after the blank line and the two headings. The note is
             // complete but for the number before KiB.
             s.stack.insert(
                 s.stack.begin() + 3,
                 "    (Call stack by IMAGEHLP skipped: the largest free block of address space is KiB)");
         },
         false, none},
        {"a skip line as the last line of the system section",
         [&](Sections& s) {
             s.system.push_back(
                 "    (Wine version and GUI objects skipped: the loader lock is held by thread 9)");
         },
         true,
         [](const ReportBody& b) {
             // The skip is credited to the section it stands in, and the facts above it and the
             // modules section before it are still read.
             ASSERT_EQ(b.skips.size(), 1u);
             EXPECT_EQ(b.skips[0].section, "system");
             EXPECT_EQ(b.skips[0].what, "Wine version and GUI objects");
             EXPECT_FALSE(b.modules.empty());
             EXPECT_FALSE(b.system.facts.empty());
         }},
        {"a skip, then the section's own lines",
         [&](Sections& s) {
             s.scan.insert(s.scan.begin() + 2,
                           "    (names skipped: the process heap's lock is held by thread 7)");
             // The version section is changed second but stands earlier in the report. The skips
             // come out in report order, so this one is expected first.
             s.versions.insert(s.versions.begin() + 2, kSkip);
         },
         true,
         [](const ReportBody& b) {
             ASSERT_EQ(b.skips.size(), 2u);
             EXPECT_EQ(b.skips[0].section, "version data");
             EXPECT_EQ(b.skips[1].section, "stack scan");
             EXPECT_EQ(b.skips[1].lock, "process heap's lock");
             EXPECT_EQ(b.scan.lines.size(), 3u);
             EXPECT_EQ(b.versions.size(), 2u);
         }},
        {"a skip and then a cut",
         [&](Sections& s) {
             // Leaves one scan line, then adds the skip and the cut. The cut comes last because
             // nothing in the scan may follow it.
             s.scan.resize(3);
             s.scan.push_back(kSkip);
             s.scan.push_back(kCut);
         },
         true,
         [](const ReportBody& b) {
             EXPECT_EQ(b.skips.size(), 1u);
             EXPECT_EQ(CutSections(b), std::vector<std::string>{"stack scan"});
         }},
        {"a skip line without its thread",
         [&](Sections& s) {
             s.scan.insert(s.scan.begin() + 2, "    (names skipped: the loader lock is held by thread )");
         },
         false, none},
        {"a skip line without what was skipped",
         [&](Sections& s) {
             s.scan.insert(s.scan.begin() + 2, "    ( skipped: the loader lock is held by thread 5)");
         },
         false, none},
    };
    for (const NoteCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sections sections;
        c.change(sections);
        Report report;
        std::string error;
        const bool read = Read(sections.Text(), &report, &error);
        // Doesn't stop the test on a mismatch, so the remaining cases still run. The check below
        // needs both a successful read and an expected one.
        EXPECT_EQ(read, c.valid) << error;
        if (read && c.valid) c.check(report.parsed);
    }
}

// Two spaces separate the module path from the name, but a path may hold two spaces as well. The
// split therefore goes by the last pair, and what follows counts as a name when it ends in +0x and
// hexadecimal digits. Otherwise the whole tail is the path. In "Z:\My  App\Host.exe  Run+0x1F" the
// first pair stays in the path and the second one starts the name.
TEST(ReportReader, ScanLineNamesAreTakenFromTheEnd) {
    struct NameCase {
        const char* tail;  // after "0063FE4C  004015C5  0001:000005C5  "
        const char* module;
        const char* name;  // null: no name
        uint32_t nameOffset;
    };
    // In "f+0x1+0x2" the last +0x splits name from offset, giving "f+0x1" and 2. In "f+0x" no
    // digit follows, so the text stays part of the path. In "y+0x1 z.dll" more text follows the
    // digit, with the same result.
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
        // The prefix ends in the two spaces that open the module column, so the tail is exactly
        // what the reader has to divide.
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
    // With ESP outside the stack there is nothing to scan, so this note stands alone under the
    // heading.
    outside.scan = {"", "Stack Scan:", "    (ESP 0063FE4C is outside the thread's stack)"};
    ASSERT_TRUE(Read(outside.Text(), &report, &error)) << error;
    EXPECT_TRUE(report.parsed.scan.espOutside);
    EXPECT_TRUE(report.parsed.scan.lines.empty());

    Sections empty;
    // A heading without lines is a valid scan that found nothing, which differs from a report
    // without the section.
    empty.scan = {"", "Stack Scan:"};
    ASSERT_TRUE(Read(empty.Text(), &report, &error)) << error;
    EXPECT_TRUE(report.parsed.scan.present);

    // The ESP note excludes scan lines on either side of it. A repeat must cover at least one line
    // and no more than stand directly above it: two lines after a single one fail, and so does one
    // line across a gap. Stack addresses must rise, the module may not be missing, and the section
    // number takes four digits.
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
    // Replaces the sample's single cause line and leaves the blank line and the heading in place.
    abort.cause.back() = "    abort() was called";
    ASSERT_TRUE(Read(abort.Text(), &report, &error)) << error;
    EXPECT_EQ(report.parsed.cause, "abort() was called");
    // The wording must match to the end: an exception needs a type after the colon, and "abort()"
    // without the rest of its sentence is not a cause.
    for (const char* bad : {"    C++ exception: ", "    abort()", "    something else"}) {
        SCOPED_TRACE(bad);
        Sections s;
        s.cause.back() = bad;
        EXPECT_FALSE(Read(s.Text(), &report, &error));
    }
    // The forms a cause can take, alone and combined. A first line may be followed by details such
    // as what(), the place of the throw or the module state of the code address. Fields inside a
    // line may be empty, as in "invalid parameter:  in  (:0)", and assertion text may itself hold
    // brackets and colons ahead of the final file and line.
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
        {"    execution of address 00000000",
         "    the code at 00000000 is in no module: a jump or return to a bad address"},
        {"    read of address 00000000",
         "    the code at 02530004 is in no module: code that no loaded module holds"},
        {"    the code at 02530004 is in no module: code that no loaded module holds; called from "
         "0040160A  0001:0000060A  Z:\\app\\Host.exe  RunCode+0xA"},
        {"    C++ exception: (anonymous namespace)::abab... (cut)"},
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
        // The note that the section was cut short by another exception is not part of the cause,
        // so it is left out of the expected count.
        const bool cut = lines.back().find("(cut short") != std::string::npos;
        // The same Report is filled again in each round, so this count holds only if a read
        // discards the lines of the one before.
        EXPECT_EQ(report.parsed.causeLines.size(), lines.size() - (cut ? 1 : 0));
        // The short cause is the section's first line without its indent of four spaces, however
        // many details follow.
        EXPECT_EQ(report.parsed.cause, lines[0].substr(4));
    }
    Sections thrown;
    thrown.cause = {"", "Cause:", "    C++ exception: int",
                    "    thrown at 00401D28  0001:00000D28  Z:\\app\\Host.exe  ThrowInt+0x2B"};
    ASSERT_TRUE(Read(thrown.Text(), &report, &error)) << error;
    ASSERT_TRUE(report.parsed.hasThrownAt);
    // The text after "thrown at" has the columns of a scan line without the stack address, so it
    // yields the same kind of fields: the address, the logical address, the module and the name.
    EXPECT_EQ(report.parsed.thrownAt.value, 0x401D28u);
    EXPECT_EQ(report.parsed.thrownAt.name, "ThrowInt");
    // Near misses of the accepted lines. A source line number may be 0 but may not start with 0,
    // as 07 does; an address takes eight digits; the access must be one of the known kinds.
    // "Called from" needs a place after it, must be there for a call through a bad pointer, and
    // may not be there for a jump or return.
    const Lines rejected[] = {
        {"    what(): x"},                                     // no thrown type before it
        {"    thrown at 00401D28  0001:00000D28  Z:\\a.exe"},  // likewise
        {"    C++ exception: int", "    thrown at 00401D28  01:00000D28  Z:\\a.exe"},
        {"    assertion failed: x == 1 (a.cpp:07)"},
        {"    assertion failed: x == 1"},
        {"    read of address 0010"},
        {"    fetch of address 00000010"},
        {"    the code at 00000000 is in no module: a call through a bad pointer; called from "},
        {"    the code at 00000000 is in no module: a call through a bad pointer"},  // whose call?
        {"    the code at 00000000 is in no module: a jump or return to a bad address; called from "
         "0040160A  0001:0000060A  Z:\\app\\Host.exe"},
        {"    the code at 00000000 is in no module: a fall through the floor"},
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
    // Moves the cause behind the scan by appending it there and clearing its own place. Both
    // sections are valid by themselves, so the order is what gets rejected.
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
    // Each constant is the 1-based number of its section's first line, after a head of 15 lines.
    // The stack part has 3 headings and frames of 11 and 5 lines; the version part has 2 headings
    // and 20 lines of blocks; the cause has 3 lines. So the listing starts at 16, the stack at 19,
    // the versions at 38 and the scan at 63. A change to the sample's length must be carried over
    // here.
    const size_t listing = 16, stack = listing + 3, versions = stack + 3 + 11 + 5,
                 scan = versions + 2 + 20 + 3;
    // Each text is a slightly wrong form of a line that fits its place: hour 24, lower-case
    // hexadecimal, a section of two digits, an unknown key, a missing module, or a space after a
    // cut.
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
        // The joined text has no closing line. That alone would not make it fail, since an
        // unfinished report is still read as far as it goes, so the rejection must come from the
        // changed line.
        Lines lines =
            Sections::Join({whole.head, whole.listing, whole.stack, whole.versions, whole.cause, whole.scan});
        // Replaces a line instead of inserting one, so the line numbers after it stay as computed.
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
    // The head's 15 lines, the body, the closing line.
    EXPECT_EQ(reports[1].firstLine, reports[0].firstLine + reports[0].body.size() + 16);
    // The second report keeps its own exact text, line ends included, with nothing of the first
    // one in it.
    EXPECT_EQ(reports[1].text, one);

    Sections bad;
    bad.system.back() = "garbage";  // the line before the closing one
    const size_t lines = std::count(one.begin(), one.end(), '\n');
    EXPECT_FALSE(ReadReports(one + bad.Text(), &reports, &error));
    EXPECT_EQ(error.rfind("line " + std::to_string(2 * lines - 1) + ":", 0), 0u) << error;

    // A log must consist of whole reports back to back: the first text lacks its final newline,
    // the second has a stray line in front, and the third an extra line end behind.
    for (const std::string& broken : {one.substr(0, one.size() - 1), "x\r\n" + one, one + "\n"}) {
        EXPECT_FALSE(ReadReports(broken, &reports, &error));
    }
}

// Bytes changed, cut out and copied in at random: each result is read or rejected with a line
// that exists, never read out of bounds (the native build runs this under the sanitizers).
TEST(ReportReader, MutatedReportsAreReadOrRejectedWithALine) {
    const std::string report = Sections().Text();
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing
    // round comes back on the next run.
    std::mt19937 random(7);
    size_t rejected = 0;
    constexpr int kRuns = 3000;
    for (int i = 0; i < kRuns; ++i) {
        std::string text = report;
        // Makes one to four changes, and stops early once the text is empty because the remainder
        // by its size below would divide by zero.
        for (int edits = 1 + static_cast<int>(random() % 4); edits > 0 && !text.empty(); --edits) {
            const size_t at = random() % text.size();
            const size_t length = 1 + random() % 40;
            switch (random() % 3) {
                case 0:
                    text[at] = static_cast<char>(random());
                    break;
                case 1:
                    // Erasing past the end is fine: the string cuts the length down to what is
                    // left, as substr does in the copy below.
                    text.erase(at, length);
                    break;
                default:
                    // substr returns a separate string, so the inserted piece stays intact while
                    // the text it came from grows.
                    text.insert(at, text.substr(random() % text.size(), length));
                    break;
            }
        }
        Report read;
        std::string error;
        size_t line = 0;
        // Some changes leave a valid report, for instance a new byte inside free text or one equal
        // to the old byte. Such rounds have no error line to check.
        if (ReadReport(text.data(), text.size(), 1, &read, &error, &line)) continue;
        ++rejected;
        // One more than the number of newlines, because text after the last newline is a line too
        // and the error may lie there.
        const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        EXPECT_GE(line, 1u) << error;
        EXPECT_LE(line, lines) << error;
    }
    // The limit works out to 2000 of the 3000 rounds. Without it, a reader that accepted nearly
    // anything would pass the loop above.
    EXPECT_GT(rejected, kRuns * 2 / 3u) << "most changes break the format";
}

TEST(ReportReader, WholeProcessSections) {
    Report report;
    std::string error;
    ASSERT_TRUE(Read(Sections().Text(), &report, &error)) << error;
    const ReportBody& body = report.parsed;
    ASSERT_TRUE(body.threads.present);
    ASSERT_EQ(body.threads.threads.size(), 2u);
    const ThreadEntry& parked = body.threads.threads[0];
    EXPECT_EQ(parked.id, 36u);
    EXPECT_TRUE(parked.hasContext);
    EXPECT_EQ(parked.esp, 0x0084FE10u);
    ASSERT_TRUE(parked.hasEipLine);
    // This line describes the instruction pointer and not a stack word, so dashes take the place
    // of its stack address. The flag records that.
    EXPECT_TRUE(parked.eipLine.atEip);
    EXPECT_EQ(parked.eipLine.name, "NtWaitForSingleObject");
    ASSERT_EQ(parked.scan.lines.size(), 2u);
    EXPECT_EQ(parked.scan.lines[0].name, "ParkedWait");
    EXPECT_EQ(parked.scan.lines[1].repeatTimes, 2u);
    EXPECT_FALSE(body.threads.threads[1].hasContext);
    // Taken from the note "(no context: 00000005)": a thread whose registers could not be read
    // keeps its id and the error code.
    EXPECT_EQ(body.threads.threads[1].error, 5u);
    EXPECT_EQ(body.threads.moreThreads, 0u);

    ASSERT_TRUE(body.hasModules);
    ASSERT_EQ(body.modules.size(), 3u);
    const ModuleEntry& host = body.modules[0];
    EXPECT_EQ(host.base, 0x00400000u);
    EXPECT_EQ(host.size, 0x12000u);
    EXPECT_TRUE(host.headersRead);
    // The code id joins the eight digits of the time stamp, 5F3A1B2C, with the image size in
    // hexadecimal without leading zeros: 12000, the size checked above.
    EXPECT_EQ(host.codeId, "5F3A1B2C12000");
    // 32 digits of identifier followed by the age, here 1.
    EXPECT_EQ(host.debugId, "0123456789ABCDEF0123456789ABCDEF1");
    EXPECT_EQ(host.path, "Z:\\app\\Host.exe");
    EXPECT_EQ(host.pdb, "Host.pdb");
    EXPECT_EQ(host.version, "1.2.3.4");
    // A module without a debug id gives an empty string. Its path below keeps the two spaces
    // inside it, though columns in this report are separated by two spaces as well.
    EXPECT_EQ(body.modules[1].debugId, "");
    EXPECT_EQ(body.modules[1].path, "Z:\\app\\Two  Spaces.dll");
    // A note line belongs to the module above it and does not count as a module of its own.
    ASSERT_EQ(body.modules[1].notes.size(), 1u);
    EXPECT_EQ(body.modules[1].notes[0], "(CodeView record too short: 12 bytes)");
    EXPECT_FALSE(body.modules[2].headersRead);
    EXPECT_EQ(body.modules[2].path, "C:\\windows\\system32\\kernel32.dll");

    const SystemSection& system = body.system;
    ASSERT_TRUE(system.present);
    EXPECT_EQ(system.facts.size(), 9u);
    EXPECT_EQ(system.windows, "10.0.19045 (Wine 9.0)");
    EXPECT_TRUE(system.hasCodePage);
    EXPECT_EQ(system.codePage, 1252u);
    EXPECT_TRUE(system.hasAddressSpace);
    EXPECT_EQ(system.freeMiB, 1800u);
    EXPECT_EQ(system.totalMiB, 2047u);
    EXPECT_EQ(system.largestFreeKiB, 1048576u);
    // Find returns null for a label that is not there, so this has to stop the test before the
    // pointer is used.
    ASSERT_NE(system.Find("Command line"), nullptr);
    EXPECT_EQ(*system.Find("Command line"), "Host.exe wait");

    // Older logs lack the three sections.
    Sections old;
    old.threads.clear();
    old.modules.clear();
    old.system.clear();
    ASSERT_TRUE(Read(old.Text(), &report, &error)) << error;
    EXPECT_FALSE(report.parsed.threads.present);
    EXPECT_FALSE(report.parsed.hasModules);
    EXPECT_TRUE(report.parsed.modules.empty());
    EXPECT_FALSE(report.parsed.system.present);
}

TEST(ReportReader, WholeProcessSectionsCutsAndNotes) {
    struct Case {
        const char* name;
        std::function<void(Sections&)> change;
        bool read;
        std::function<void(const ReportBody&)> check;
    };
    const auto none = [](const ReportBody&) {};
    const Case cases[] = {
        {"a cut ends a thread, the next follows",
         [](Sections& s) {
             s.threads = {"",   "Threads:",      ThreadLines()[0], ThreadLines()[1], ThreadLines()[2],
                          kCut, ThreadLines()[5]};
         },
         true,
         [](const ReportBody& b) {
             // As in the version data, a cut ends one entry and not the section. The first thread
             // keeps the scan line read before it.
             ASSERT_EQ(b.threads.threads.size(), 2u);
             EXPECT_TRUE(b.threads.threads[0].cut);
             EXPECT_EQ(b.threads.threads[0].scan.lines.size(), 1u);
             EXPECT_FALSE(b.threads.threads[1].hasContext);
             EXPECT_EQ(CutSections(b), std::vector<std::string>{"threads"});
         }},
        {"the more-threads note ends the list",
         [](Sections& s) { s.threads.push_back("    (36 more threads)"); }, true,
         [](const ReportBody& b) { EXPECT_EQ(b.threads.moreThreads, 36u); }},
        {"nothing after the more-threads note",
         [](Sections& s) {
             // The note counts the threads left out, so a thread listed after it is rejected even
             // though its id of 50 would continue the rising order.
             s.threads.push_back("    (36 more threads)");
             s.threads.push_back("Thread 50  (no context: 00000005)");
         },
         false, none},
        {"thread ids rise", [](Sections& s) { s.threads.back() = "Thread 30  (no context: 00000005)"; },
         false, none},
        {"a thread's TEB note",
         [](Sections& s) {
             // The note takes the place of the stack scan. The EIP line before it is still read.
             s.threads = {"", "Threads:", ThreadLines()[0], ThreadLines()[1],
                          "    (TEB 7FFD0000 cannot be read)"};
         },
         true,
         [](const ReportBody& b) {
             ASSERT_EQ(b.threads.threads[0].notes.size(), 1u);
             EXPECT_EQ(b.threads.threads[0].notes[0], "(TEB 7FFD0000 cannot be read)");
             EXPECT_TRUE(b.threads.threads[0].hasEipLine);
         }},
        {"a note before the EIP line",
         [](Sections& s) {
             // Index 3 is the EIP line, after the blank line, the section heading and the thread's
             // heading, so the note lands between the thread's heading and its EIP line.
             InsertAt(s.threads, 3, "    (held the loader lock: let go on after its registers were taken)");
         },
         true,
         [](const ReportBody& b) {
             ASSERT_EQ(b.threads.threads[0].notes.size(), 1u);
             EXPECT_TRUE(b.threads.threads[0].hasEipLine);
             EXPECT_EQ(b.threads.threads[0].scan.lines.size(), 2u);
         }},
        {"a thread's ESP outside its stack",
         [](Sections& s) {
             // With EIP at 0 this thread has no EIP line at all, and the note on ESP may follow
             // the heading directly.
             s.threads = {"", "Threads:", "Thread 9  EIP=00000000  ESP=00000010  EBP=00000000",
                          "    (ESP 00000010 is outside the thread's stack)"};
         },
         true, [](const ReportBody& b) { EXPECT_TRUE(b.threads.threads[0].scan.espOutside); }},
        {"the EIP line must show EIP", [](Sections& s) { s.threads[3].replace(10, 8, "7BC51235"); }, false,
         none},
        {"a section that faulted at once",
         [](Sections& s) {
             // The section counts as present although it was cut before its first module.
             s.modules = {"", "Modules:", kCut};
         },
         true,
         [](const ReportBody& b) {
             EXPECT_TRUE(b.hasModules);
             EXPECT_TRUE(b.modules.empty());
             EXPECT_EQ(CutSections(b), std::vector<std::string>{"modules"});
         }},
        {"modules by rising base", [](Sections& s) { std::swap(s.modules[2], s.modules[5]); }, false, none},
        {"a bad code id",
         [](Sections& s) { s.modules[2] = ModuleLine("00400000", "00012000", "5F3A1B2C12", "-", "x.exe"); },
         true, none},
        {"code id digits of the size are lower case",
         [](Sections& s) { s.modules[2] = ModuleLine("00400000", "00012000", "5F3A1B2CABC", "-", "x.exe"); },
         false, none},
        {"a debug id is 32 digits and the age",
         [](Sections& s) {
             // The debug id has four digits, far short of the 32 and an age that it needs.
             s.modules[2] = ModuleLine("00400000", "00012000", "5F3A1B2C12000", "0123", "x.exe");
         },
         false, none},
        {"system facts in their order", [](Sections& s) { std::swap(s.system[2], s.system[3]); }, false,
         none},
        {"an unknown system fact", [](Sections& s) { s.system.push_back("    Weather: fine"); }, false, none},
        {"a system note",
         [](Sections& s) { s.system.push_back("    (address space walk stopped after 4 regions)"); }, true,
         [](const ReportBody& b) { EXPECT_EQ(b.system.notes.size(), 1u); }},
        {"sections in their order", [](Sections& s) { std::swap(s.modules, s.system); }, false, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sections s;
        c.change(s);
        Report report;
        std::string error;
        const bool read = Read(s.Text(), &report, &error);
        EXPECT_EQ(read, c.read) << error;
        // Looks at the outcome alone, so a case that is read against expectation still runs its
        // check; for the cases expected to fail that check does nothing.
        if (read) c.check(report.parsed);
    }
}

// Every frame's Logical Address line, every scan line and every thread's EIP and scan line is
// found again at its place: the line index and the bytes it takes in the text read.
TEST(ReportReader, RecordsWhereFramesAndScanLinesStand) {
    const std::string text = Sections().Text();
    Report report;
    std::string error;
    ASSERT_TRUE(Read(text, &report, &error)) << error;
    // Entry i is the offset at which line i begins, counting lines from 0 as TextPlace does. For a
    // text that ends in a newline the last entry equals the text's size.
    std::vector<size_t> lineStarts = {0};
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        lineStarts.push_back(at + 1);
    // The place's line as it stands, checked against the line index it claims.
    auto lineAt = [&](const TextPlace& place) {
        EXPECT_LT(place.line, lineStarts.size());
        EXPECT_EQ(lineStarts[place.line], place.begin);
        EXPECT_LE(place.end, text.size());
        EXPECT_EQ(text.substr(place.end - 2, 2), "\r\n");
        return text.substr(place.begin, place.end - place.begin);
    };
    ASSERT_FALSE(report.parsed.frames.empty());
    for (const StackFrame& frame : report.parsed.frames) {
        char expected[64];
        // Rebuilds the line from the parsed numbers, so a place that pointed at another frame's
        // line would show up as different text.
        std::snprintf(expected, sizeof(expected), "    Logical Address: %04X:%08X\r\n", frame.section,
                      frame.offset);
        EXPECT_EQ(lineAt(frame.logicalAddressLine), expected);
    }
    // Gathered in the order the lines have in the report: the stack scan, then for each thread its
    // EIP line and its scan. The order check at the end relies on this. The pointers stay valid
    // because the report is not changed afterwards.
    std::vector<const ScanLine*> scans;
    for (const ScanLine& line : report.parsed.scan.lines) scans.push_back(&line);
    for (const ThreadEntry& thread : report.parsed.threads.threads) {
        if (thread.hasEipLine) scans.push_back(&thread.eipLine);
        for (const ScanLine& line : thread.scan.lines) scans.push_back(&line);
    }
    ASSERT_GE(scans.size(), 3u);
    std::vector<size_t> lines;
    for (const ScanLine* scan : scans) {
        const std::string line = lineAt(scan->place);
        char stack[16], head[48];
        std::snprintf(stack, sizeof(stack), "%08X", scan->stackAddress);
        // An EIP line has eight dashes where a scan line has its stack address. The rest of the
        // columns are the same, so one format serves both.
        std::snprintf(head, sizeof(head), "%s  %08X  %04X:%08X  ", scan->atEip ? "--------" : stack,
                      scan->value, scan->section, scan->offset);
        EXPECT_EQ(line.substr(0, std::strlen(head)), head);
        lines.push_back(scan->place.line);
    }
    // Sorted and without equal neighbours means strictly rising, so no two entries claim the same
    // line.
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
    EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end());
}

// A report the watchdog closed ends at its line wherever the report stood, and one without the
// closing line (its writer died, or is still at it) ends wherever it stopped, even inside a
// line: after any line of a whole report it is read as far as it goes, and says why it is cut.
// A wrong line before that point is still wrong, the watchdog's line anywhere but last is not a
// report line, and before the separator there is no report to close.
TEST(ReportReader, ReportsCutShortAreReadAsFarAsTheyGo) {
    const Sections whole;
    // Holds each section but no closing line. The cases below choose how the report ends.
    const Lines all = Sections::Join({whole.head, whole.listing, whole.stack, whole.versions, whole.cause,
                                      whole.scan, whole.threads, whole.modules, whole.system});
    auto textOf = [](const Lines& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\r\n";
        return text;
    };
    const struct {
        Lines closing;  // after the kept lines
        const char* reason;
    } cases[] = {
        {{kThreadEndedLine}, "the thread writing it ended"},
        {{kOutOfTimeLine}, "it ran out of time"},
        {{kOutOfTimeLine, kReportEndLine}, "it ran out of time"},  // the watchdog's cut, then closed
        {{}, "unfinished"},
    };
    for (const auto& c : cases) {
        // Three lines are the least that hold the separator, from which point on the watchdog's
        // line can close a report. The loop then lets the report stop after each further line up
        // to the last.
        for (size_t kept = 3; kept <= all.size(); ++kept) {
            SCOPED_TRACE(std::to_string(kept) + " lines, then " + std::to_string(c.closing.size()));
            Lines lines(all.begin(), all.begin() + static_cast<long>(kept));
            lines.insert(lines.end(), c.closing.begin(), c.closing.end());
            Report report;
            std::string error;
            // Without a closing line the head has to be complete, or the text is not taken for a
            // report at all. With the watchdog's line the same short head is accepted.
            if (c.closing.empty() && kept < kReportHeadLines) {
                EXPECT_FALSE(Read(textOf(lines), &report, &error)) << "an unfinished head is no report";
                continue;
            }
            ASSERT_TRUE(Read(textOf(lines), &report, &error)) << error;
            EXPECT_TRUE(report.cutShort);
            // The flag tells the two kinds of cut apart: it is set when no closing line follows,
            // and stays clear when the watchdog ended the report.
            EXPECT_EQ(report.unfinished, c.closing.empty());
            EXPECT_STREQ(CutShortReason(report), c.reason);
        }
    }
    Report report;
    std::string error;
    // Stopped inside a line: the lines before it are what it holds.
    const std::string text = textOf(all);
    const size_t threads = text.find("\r\nThreads:");
    // Seven characters are the line end and "Threa". The unfinished last line is dropped without
    // an error, so the sections before it decide the result.
    ASSERT_TRUE(Read(text.substr(0, threads + 7), &report, &error)) << error;
    EXPECT_TRUE(report.unfinished);
    EXPECT_TRUE(report.parsed.scan.present);
    EXPECT_FALSE(report.parsed.threads.present) << "\"Threa\" is not a heading yet";

    Lines wrongBefore(all.begin(), all.begin() + 30);
    wrongBefore[16] = "------> 004015b4 832805           sub     dword ptr [eax],0x5";
    // Being cut short excuses what is missing at the end, not a wrong line before it, whether the
    // watchdog closed the report or it just stopped.
    for (const Lines& closing : {Lines{kThreadEndedLine}, Lines{}}) {
        Lines lines = wrongBefore;
        lines.insert(lines.end(), closing.begin(), closing.end());
        EXPECT_FALSE(Read(textOf(lines), &report, &error));
        EXPECT_EQ(error.rfind("line 17:", 0), 0u) << error;
    }
    Lines notLast = all;
    notLast.insert(notLast.begin() + 30, kThreadEndedLine);
    EXPECT_FALSE(Read(textOf(notLast), &report, &error));
    Lines endNotLast = all;
    endNotLast.push_back(kReportEndLine);
    // A valid line of the system section by its form, but nothing may follow the closing line.
    endNotLast.push_back("    Handles: 40, GDI 0, USER 0");
    EXPECT_FALSE(Read(textOf(endNotLast), &report, &error));
    // Here the watchdog's line comes before the separator, and below the text stops inside the
    // separator. Neither holds the start of a report.
    EXPECT_FALSE(Read(textOf({"", kThreadEndedLine}), &report, &error));
    EXPECT_FALSE(Read("\r\n\r\n====", &report, &error));
    // Closed, the report says nothing of a cut.
    Lines closed = all;
    closed.push_back(kReportEndLine);
    ASSERT_TRUE(Read(textOf(closed), &report, &error)) << error;
    EXPECT_FALSE(report.cutShort);
    EXPECT_EQ(report.body.back(), all.back()) << "the closing line is not a body line";
}
