// Crashes in a host that took from its own process what is known of its executable
// (LossModuleHost): the header in memory zeroed, made no-access or readable only in part, the
// loader's copy of its path ruined. Every run ends with the crash code and one whole report
// that names the executable and its code as a run with nothing lost does: the summary line,
// every frame's file, logical address and symbol, the stack scan's lines and the module's line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

// The watchdog's budget and some room for a loaded machine.
constexpr DWORD kBudgetMs = 75000;

struct Loss {
    const char* name;
    const char* what;
};

// clang-format off
// name               what is lost
constexpr Loss kLosses[] = {
    {"header-zeroed",   "the header region zeroed"},
    {"header-hidden",   "the header region made no-access"},
    {"header-halved",   "the PE headers cut by a no-access page (bad input)"},
    {"path-ruined",     "one character of the loader's copy of the path changed"},
    {"path-elsewhere",  "the loader's copy of the path naming another module's file"},
    {"path-and-header", "the path ruined and the header made no-access"},
};
// clang-format on

std::string HostPath() {
    return ProgramFolder() + "LossModuleHost.exe";
}

// The one report of a run, read strictly; false (the failure recorded) otherwise.
bool RunAndRead(const std::string& loss, Report* report) {
    const std::string app = "LossModule-" + loss;
    RemoveLog(app);
    const HostRun run = RunHost("LossModuleHost.exe", loss + " " + app, kBudgetMs);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, kCrashExitCode);
    std::vector<Report> reports;
    std::string error;
    const bool read = ReadReports(ReadWholeFile(LogPathOf(app)), &reports, &error);
    EXPECT_TRUE(read) << error;
    EXPECT_EQ(reports.size(), 1u);
    if (!read || reports.size() != 1) return false;
    *report = reports[0];
    return true;
}

// What a report says of the host's code: every frame's and scan line's place and name, in order.
std::vector<std::string> HostPlaces(const Report& report) {
    std::vector<std::string> places;
    for (const StackFrame& f : report.parsed.frames) {
        if (f.filename != HostPath()) continue;
        places.push_back("frame " + std::to_string(f.section) + ":" + std::to_string(f.offset) + " " +
                         f.symbol + "+" + std::to_string(f.symbolOffset));
    }
    for (const ScanLine& line : report.parsed.scan.lines) {
        if (line.module != HostPath()) continue;
        places.push_back("scan " + std::to_string(line.section) + ":" + std::to_string(line.offset) + " " +
                         line.name);
    }
    return places;
}

// How many times the host's file name appears behind another folder than its own.
size_t WrongHostPaths(const std::string& text) {
    const std::string name = "\\LossModuleHost.exe";
    const std::string folder = ProgramFolder();
    size_t wrong = 0;
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const size_t start = at + 1;
        if (start < folder.size() || text.compare(start - folder.size(), folder.size(), folder) != 0) ++wrong;
    }
    return wrong;
}

const ModuleEntry* HostModule(const Report& report) {
    for (const ModuleEntry& m : report.parsed.modules) {
        if (m.path == HostPath()) return &m;
    }
    return nullptr;
}

// One lossy run's report against the intact one's.
void ExpectAsIntact(const Report& report, const Report& intact) {
    ASSERT_TRUE(report.hasSummary) << "the summary line names the module";
    EXPECT_EQ(report.summary.module, HostPath());
    EXPECT_EQ(report.summary.section, intact.summary.section);
    EXPECT_EQ(report.summary.offset, intact.summary.offset);
    // The crashing function and its caller, by name, in the first two frames.
    ASSERT_GE(report.parsed.frames.size(), 2u);
    EXPECT_EQ(report.parsed.frames[0].symbol, "FaultThroughNull");
    EXPECT_EQ(report.parsed.frames[1].symbol, "CallerOfFault");
    EXPECT_EQ(HostPlaces(report), HostPlaces(intact));
    const ModuleEntry* module = HostModule(report);
    const ModuleEntry* intactModule = HostModule(intact);
    ASSERT_NE(module, nullptr) << "the module's line names its file";
    EXPECT_TRUE(module->headersRead);
    EXPECT_EQ(module->codeId, intactModule->codeId);
    EXPECT_EQ(module->size, intactModule->size);
    // No other path stands for the host's anywhere in the report.
    EXPECT_EQ(WrongHostPaths(report.text), 0u);
}

}  // namespace

TEST(LostModuleFacts, EveryLossGivesTheReportOfAnIntactModule) {
    Report intact;
    ASSERT_TRUE(RunAndRead("none", &intact));
    ASSERT_TRUE(intact.hasSummary);
    ASSERT_EQ(intact.summary.module, HostPath());
    ASSERT_FALSE(HostPlaces(intact).empty());
    ASSERT_NE(HostModule(intact), nullptr);
    ASSERT_TRUE(HostModule(intact)->headersRead);
    for (const Loss& loss : kLosses) {
        SCOPED_TRACE(std::string(loss.name) + ": " + loss.what);
        Report report;
        if (RunAndRead(loss.name, &report)) ExpectAsIntact(report, intact);
    }
}
