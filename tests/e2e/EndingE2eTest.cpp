// Crashes that race the end of their own process (EndingHost): another thread ends it, the
// application kills the crashing thread, the handler is removed meanwhile, the way out faults.
// Each run ends with the crash code and one report that the strict reader takes whole and that
// names the crashing function and its caller, or one that says it was cut where the thread
// writing it was killed; none hangs. Other tables add rows here: a case is a host argument line
// and what its report must show.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

enum class Outcome {
    kWhole,          // exit 0xFFFFFFFF and one whole report
    kWholeOrLost,    // the same, or (the other thread's exit began before the crash reached the
                     // reporter) that exit's code 7 and no log, or a whole report; never a cut one
    kWholeOrKilled,  // exit 0xFFFFFFFF and one report, whole or closed as cut by its thread's end
};

struct EndingCase {
    const char* name;
    const char* arguments;  // after the case's name and the application name
    const char* inner;      // the innermost function the report must name
    const char* outer;      // and the one that called it
    Outcome outcome;
};

// How long a case may take: a report that hangs would end only at the watchdog's budget.
constexpr DWORD kCaseLimitMs = 20000;
// A killed report's thread ends the process at once, not after a stop wait.
constexpr DWORD kKilledLimitMs = 5000;

// clang-format off
// name                 host arguments        inner                  outer                   outcome
const EndingCase kCases[] = {
    {"exit-at-0",         "exit-at 0",          "FaultThroughNull",    "CallerOfFault",        Outcome::kWholeOrLost},
    {"exit-at-20",        "exit-at 20",         "FaultThroughNull",    "CallerOfFault",        Outcome::kWhole},
    {"exit-at-50",        "exit-at 50",         "FaultThroughNull",    "CallerOfFault",        Outcome::kWhole},
    {"exit-at-100",       "exit-at 100",        "FaultThroughNull",    "CallerOfFault",        Outcome::kWhole},
    {"return-at-0",       "return-at 0",        "FaultThroughNull",    "CallerOfFault",        Outcome::kWholeOrLost},
    {"return-at-20",      "return-at 20",       "FaultThroughNull",    "CallerOfFault",        Outcome::kWhole},
    {"return-at-50",      "return-at 50",       "FaultThroughNull",    "CallerOfFault",        Outcome::kWhole},
    {"return-at-100",     "return-at 100",      "FaultThroughNull",    "CallerOfFault",        Outcome::kWhole},
    {"return-to-zero",    "return-to-zero",     "OuterOfReturn",       "  main+",              Outcome::kWhole},
    {"jump-to-10",        "jump-to 10",         "CallerOfJump",        "  main+",              Outcome::kWhole},
    {"jump-to-7ffe0000",  "jump-to 7FFE0000",   "CallerOfJump",        "  main+",              Outcome::kWhole},
    {"noncontinuable",    "noncontinuable",     "RaiseNoncontinuable", "CallerOfRaise",        Outcome::kWhole},
    {"null-write",        "null-write",         "FaultThroughNull",    "CallerOfFault",        Outcome::kWhole},
    // The runtime's terminate handler faults on what() and the symbol work then breaks the
    // process under the way out.
    {"what-faults",       "what-faults",        "ThrowBadWhat",        "CallerOfThrow",        Outcome::kWhole},
    {"vectored-removal",  "vectored-removal",   "ThrowRaisingWhat",    "CallerOfRaisingThrow", Outcome::kWhole},
    {"all-crash",         "all-crash",          "FaultThroughNull",    "CallerOfFault",        Outcome::kWholeOrLost},
    // Killed once the report's first bytes are written, and deep inside it: the log's lock is
    // held all that time.
    {"killed-at-start",   "kill-then-crash 1",    "FaultThroughNull",  "CallerOfFault",        Outcome::kWholeOrKilled},
    {"killed-inside",     "kill-then-crash 6000", "FaultThroughNull",  "CallerOfFault",        Outcome::kWholeOrKilled},
};
// clang-format on

struct CaseRun {
    HostRun run;
    DWORD elapsed = 0;
    std::string log;
};

CaseRun RunCase(const std::string& app, const std::string& arguments) {
    RemoveLog(app);
    const size_t space = arguments.find(' ');
    const std::string mode = arguments.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : arguments.substr(space);
    CaseRun result;
    const DWORD start = GetTickCount();
    result.run = RunHost("EndingHost.exe", mode + " " + app + rest, kCaseLimitMs + 10000);
    result.elapsed = GetTickCount() - start;
    result.log = ReadWholeFile(LogPathOf(app));
    return result;
}

// The checks every report of the table passes: read strictly, one report, and when it is
// whole, no section cut and both names there.
void ExpectOneReport(const EndingCase& c, const CaseRun& run, bool cutAllowed) {
    Report report;
    ASSERT_TRUE(ReadOneReport(run.log, &report));
    if (report.cutShort) {
        EXPECT_TRUE(cutAllowed) << "a report cut short where nothing killed its thread";
        EXPECT_TRUE(report.threadEnded) << "cut for its thread's end, not for time";
        return;
    }
    for (const CutLine& cut : report.parsed.cuts) ADD_FAILURE() << "cut in " << cut.section;
    EXPECT_FALSE(report.parsed.system.facts.empty()) << "the report's last section";
    EXPECT_NE(run.log.find(c.inner), std::string::npos) << c.inner;
    EXPECT_NE(run.log.find(c.outer), std::string::npos) << c.outer;
}

}  // namespace

TEST(EndingCases, EveryCaseEndsWithTheCrashCodeAndOneReport) {
    std::string measured;
    for (const EndingCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string app = std::string("Ending-") + c.name;
        const CaseRun run = RunCase(app, c.arguments);
        measured += MeasuredLine(c.name, run.elapsed, run.run.exitCode, run.log.size());
        ASSERT_TRUE(run.run.started);
        EXPECT_TRUE(run.run.finished);
        EXPECT_LT(run.elapsed, kCaseLimitMs) << "no hang";
        const bool exitFirst = c.outcome == Outcome::kWholeOrLost && run.run.exitCode == 7;
        if (exitFirst && run.log.empty()) continue;
        if (!exitFirst) {
            EXPECT_EQ(run.run.exitCode, kCrashExitCode);
        }
        if (c.outcome == Outcome::kWholeOrKilled) {
            EXPECT_LT(run.elapsed, kKilledLimitMs);
        }
        ExpectOneReport(c, run, c.outcome == Outcome::kWholeOrKilled);
    }
    std::printf("runs:%s\n", measured.c_str());
}

// A fault on the way out that no step's guard takes, as when the report's symbol work left a
// module's code unmapped: the report is whole and the process still ends with the crash code.
TEST(EndingCases, AFaultOutsideTheWayOutsStepsStillEndsWithTheCrashCode) {
    const InjectedRun injected = RunInjectedCrashHost("fault-after-report", "Ending-after-report");
    ASSERT_TRUE(injected.run.finished);
    EXPECT_EQ(injected.run.exitCode, kCrashExitCode);
    Report report;
    ASSERT_TRUE(ReadOneReport(injected.log, &report));
    EXPECT_FALSE(report.cutShort);
    EXPECT_TRUE(report.parsed.cuts.empty());
}

// The killed report's cut is the watchdog's line, at the end of what was written, and the
// process ends at once; a report killed deep inside keeps its head and call stack.
TEST(EndingCases, AKilledReportSaysItWasCut) {
    const CaseRun run = RunCase("Ending-killed-check", "kill-then-crash 6000");
    ASSERT_TRUE(run.run.finished);
    EXPECT_EQ(run.run.exitCode, kCrashExitCode);
    Report report;
    ASSERT_TRUE(ReadOneReport(run.log, &report));
    ASSERT_TRUE(report.cutShort) << "the report of a killed thread says so";
    EXPECT_TRUE(report.threadEnded);
    EXPECT_TRUE(report.hasSummary);
    // The heap's lock is held elsewhere, so the frame-pointer walk writes the call stack.
    EXPECT_FALSE(report.parsed.fallbackFrames.empty()) << "what was written before the kill is read";
}

// The handler is removed at a spread of moments around another thread's crash. A removal that
// came first has returned (the host says so through a shared byte) and the crash is then the
// system's; one that came during the report waits for it: one whole report and the crash code.
TEST(EndingCases, ACrashRacingRemovalIsReportedWholeOrNotOurs) {
    constexpr int kRuns = 24;
    constexpr DWORD kStepUs = 150;
    int reported = 0, removedFirst = 0;
    for (int i = 0; i < kRuns; ++i) {
        const std::string app = "Ending-race-" + std::to_string(i);
        SCOPED_TRACE(app);
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                            ("Local\\" + app).c_str());
        ASSERT_NE(mapping, nullptr);
        auto* removed = static_cast<volatile unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 1));
        ASSERT_NE(removed, nullptr);
        const CaseRun run = RunCase(app, "race-removal " + std::to_string(i * kStepUs));
        const bool removalReturned = *removed != 0;
        UnmapViewOfFile(const_cast<unsigned char*>(removed));
        CloseHandle(mapping);
        ASSERT_TRUE(run.run.finished);
        EXPECT_LT(run.elapsed, kCaseLimitMs);
        if (removalReturned) {
            ++removedFirst;
            EXPECT_NE(run.run.exitCode, 11u) << "the crash after the removal still ended the process";
            // A crash that entered during the removal waited for it and found no log path.
            if (!run.log.empty()) ADD_FAILURE() << "a report after the removal returned";
            continue;
        }
        ++reported;
        EXPECT_EQ(run.run.exitCode, kCrashExitCode);
        const EndingCase c{"race", "", "FaultThroughNull", "CallerOfFault", Outcome::kWhole};
        ExpectOneReport(c, run, false);
    }
    std::printf("%d runs: %d reported, %d removed first\n", kRuns, reported, removedFirst);
    EXPECT_GT(reported, 0) << "no run crashed before the removal: the window was not reached";
}
