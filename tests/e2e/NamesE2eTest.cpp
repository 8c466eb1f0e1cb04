// Names for every frame and walks that end: NamesHost built with DWARF 4 (IMAGEHLP names its
// code), with the default DWARF 5 and with no DWARF (IMAGEHLP names nothing there, the COFF
// symbol table does), and frame chains that loop or point nowhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

const char* const kHosts[] = {"NamesHost", "NamesHostDwarf5", "NamesHostNoDwarf"};

// Runs one host's scenario into a fresh log and reads its one report strictly.
bool RunNames(const std::string& host, const std::string& scenario, Report* report) {
    const std::string app = host + "-" + scenario;
    RemoveLog(app);
    const HostRun run = RunHost(host + ".exe", scenario + " " + app);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, kCrashExitCode);
    std::vector<Report> reports;
    std::string error;
    EXPECT_TRUE(ReadReports(ReadWholeFile(LogPathOf(app)), &reports, &error)) << error;
    if (reports.size() != 1) return false;
    *report = reports[0];
    return true;
}

bool Names(const std::string& name, const char* function) {
    return name.find(function) != std::string::npos;
}

}  // namespace

TEST(NamesE2e, TheCrashingFunctionAndItsCallersAreNamedWithOrWithoutDwarf) {
    for (const char* host : kHosts) {
        SCOPED_TRACE(host);
        Report report;
        ASSERT_TRUE(RunNames(host, "nested", &report));
        const std::vector<StackFrame>& frames = report.parsed.frames;
        ASSERT_GE(frames.size(), 3u);
        const char* const kChain[] = {"Inner", "Middle", "Outer"};
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(kChain[i]);
            ASSERT_TRUE(frames[i].hasSymbol);
            EXPECT_TRUE(Names(frames[i].symbol, kChain[i])) << frames[i].symbol;
        }
        // The scan names the callers too, by the same names.
        bool middle = false, outer = false;
        for (const ScanLine& line : report.parsed.scan.lines) {
            middle = middle || (line.hasName && Names(line.name, "Middle"));
            outer = outer || (line.hasName && Names(line.name, "Outer"));
        }
        EXPECT_TRUE(middle && outer);
    }
}

TEST(NamesE2e, AFrameChainThatPointsAtItselfEndsTheWalkAtTheRepeat) {
    for (const char* host : kHosts) {
        SCOPED_TRACE(host);
        Report report;
        ASSERT_TRUE(RunNames(host, "self-frame", &report));
        const std::vector<StackFrame>& frames = report.parsed.frames;
        ASSERT_GE(frames.size(), 2u);
        ASSERT_LE(frames.size(), 3u) << "one block for the record, then the note";
        EXPECT_TRUE(frames.back().repeatEnds);
        EXPECT_EQ(frames.back().repeatedFrame, report.ebp);
        EXPECT_EQ(frames.back().frame, report.ebp);
        EXPECT_LT(report.text.size(), 60000u);
    }
}

TEST(NamesE2e, AFrameDumpStopsAtTheStacksBaseAndALargeFrameIsCut) {
    Report report;
    ASSERT_TRUE(RunNames("NamesHost", "wild-ebp", &report));
    ASSERT_FALSE(report.parsed.frames.empty());
    const StackFrame& wild = report.parsed.frames[0];
    EXPECT_EQ(wild.frame, report.ebp);
    ASSERT_FALSE(wild.dump.empty());
    // Lines of readable stack bytes, the last one ending at the page-aligned stack base
    // 0x20000 below the frame address.
    for (const std::string& line : wild.dump) EXPECT_EQ(line.find("??"), std::string::npos) << line;
    const uint32_t last = std::stoul(wild.dump.back().substr(6, 8), nullptr, 16);
    EXPECT_EQ(last + 16, report.ebp - 0x20000);
    EXPECT_EQ(wild.dumpHidden, 0u);

    // Every block shows at most 16 KiB of its range and counts the rest; BigFrame's range is
    // over 20 KiB (where it falls depends on how IMAGEHLP reports frame addresses).
    ASSERT_TRUE(RunNames("NamesHost", "big-frame", &report));
    const std::vector<StackFrame>& frames = report.parsed.frames;
    ASSERT_GE(frames.size(), 3u);
    size_t cut = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const uint32_t begin = i == 0 ? report.esp : frames[i - 1].frame;
        if (frames[i].frame <= begin) continue;
        const uint32_t range = frames[i].frame - begin;
        EXPECT_EQ(frames[i].dumpHidden, range > 16 * 1024 ? range - 16 * 1024 : 0);
        EXPECT_LE(frames[i].dump.size(), 16u * 1024 / 16 + 1);
        if (frames[i].dumpHidden != 0) {
            EXPECT_GT(range, 20u * 1024);
            ++cut;
        }
    }
    EXPECT_EQ(cut, 1u);
}

// With the loader's list broken, module names come from the mapped files' names, in the same
// DOS form; the walk and the scan still name the crashing function and its callers.
TEST(NamesE2e, ABrokenLoaderListStillGivesModuleAndFunctionNames) {
    Report report;
    ASSERT_TRUE(RunNames("NamesHostNoDwarf", "broken-list", &report));
    ASSERT_TRUE(report.hasSummary);
    EXPECT_EQ(report.summary.module, ProgramFolder() + "NamesHostNoDwarf.exe");
    const std::vector<StackFrame>& frames =
        report.parsed.fallbackFrames.empty() ? report.parsed.frames : report.parsed.fallbackFrames;
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].filename, report.summary.module);
    EXPECT_TRUE(Names(frames[0].symbol, "Inner")) << frames[0].symbol;
    bool middle = false;
    for (const ScanLine& line : report.parsed.scan.lines)
        middle = middle || (line.hasName && Names(line.name, "Middle"));
    EXPECT_TRUE(middle);
}
