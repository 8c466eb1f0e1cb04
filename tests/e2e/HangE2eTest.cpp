// Threads that stop answering in a process that goes on (HangHost): each case leaves exactly the
// hang reports it should, every one whole and strict, naming the hung thread and its stack (the
// wait in LoadSettings), and the process ends as it would have without the reporter. The window
// case needs a display: the test runs beside an X server of its own (WithXvfb.sh), and skips that
// row only when none could be started.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "base/SessionFile.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

struct HangCase {
    const char* mode;
    bool needsDisplay;
    int hangs;        // hang reports, first in the log
    bool crashAfter;  // then one crash report
    DWORD exitCode;
    // The lock the hung thread holds while it is silent, and the steps left out for it: IMAGEHLP's
    // walk needs all three, the version files the heap's and the PEB's, the system's Wine version
    // and GUI objects the loader lock.
    const char* heldLock = nullptr;
    size_t skips = 0;
};

// clang-format off
// mode          display  hangs  crash   exit             held lock              skips
const HangCase kCases[] = {
    {"window",     true,    1,     false,  0},
    {"heartbeat",  false,   1,     false,  0},
    {"early",      false,   1,     false,  0},
    {"two-hangs",  false,   2,     false,  0},
    {"heap-lock",  false,   1,     false,  0,               "process heap's lock", 2},
    {"peb-lock",   false,   1,     false,  0,               "PEB's lock",          2},
    {"loader-lock", false,  1,     false,  0,               "loader lock",         2},
    {"hang-crash", false,   1,     true,   kCrashExitCode},
    {"stranger",   false,   1,     false,  0},
    {"stop",       false,   0,     false,  0},
    {"huge",       false,   0,     false,  0},
    {"many",       false,   0,     false,  0},
};
// clang-format on

// The longest case runs about ten seconds; a report that hung would run into the harness's bound.
constexpr DWORD kCaseLimitMs = 60000;
constexpr uint32_t kLimitSeconds = 2;

bool HasDisplay() {
    char value[64];
    return GetEnvironmentVariableA("ZKE_DISPLAY", value, sizeof(value)) > 0;
}

// The index of the first frame of the walk named so, or -1.
int FrameNamed(const Report& report, const std::string& name) {
    const std::vector<StackFrame>& frames = report.parsed.frames;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].hasSymbol && frames[i].symbol == name) return static_cast<int>(i);
    }
    return -1;
}

void ExpectHangReport(const Report& report, const HangCase& c) {
    EXPECT_EQ(report.kind, ReportKind::Hang);
    EXPECT_FALSE(report.cutShort);
    EXPECT_FALSE(report.hasSummary) << "no exception summary in a hang's head";
    EXPECT_NE(report.hungThread, 0u);
    EXPECT_GE(report.hangSeconds, kLimitSeconds);
    EXPECT_LT(report.hangSeconds, 2 * kLimitSeconds + 2);
    const std::string cause = "thread " + std::to_string(report.hungThread) + " has not responded for " +
                              std::to_string(report.hangSeconds) + " s";
    EXPECT_EQ(report.parsed.cause, cause);
    for (const CutLine& cut : report.parsed.cuts) ADD_FAILURE() << "cut in " << cut.section;
    if (c.heldLock != nullptr) {
        // The steps that wait for the lock are left out, naming the hung thread as its holder.
        ASSERT_EQ(report.parsed.skips.size(), c.skips);
        for (const SkipLine& skip : report.parsed.skips) {
            EXPECT_EQ(skip.lock, c.heldLock);
            EXPECT_EQ(skip.thread, report.hungThread);
        }
        EXPECT_FALSE(report.parsed.fallbackFrames.empty()) << "the frame-pointer walk in IMAGEHLP's place";
    } else {
        EXPECT_TRUE(report.parsed.skips.empty());
        // The hung thread's own stack, wait first: WaitForSingleObject called from LoadSettings.
        const int wait = FrameNamed(report, "WaitForSingleObject");
        const int caller = FrameNamed(report, "LoadSettings");
        EXPECT_GE(wait, 0) << "the wait on the hung thread's stack";
        EXPECT_EQ(caller, wait + 1) << "LoadSettings right under the wait";
    }
    // The others stand in the Threads section; the hung thread is the report's subject, not one of them.
    EXPECT_TRUE(report.parsed.threads.present);
    for (const ThreadEntry& thread : report.parsed.threads.threads) EXPECT_NE(thread.id, report.hungThread);
    EXPECT_FALSE(report.parsed.system.facts.empty()) << "the report's last section";
}

// The desktop the hosts run on.
constexpr wchar_t kHostDesktop[] = L"ZkeHangTest";

}  // namespace

TEST(HangCases, EachCaseLeavesItsHangReportsAndTheProcessGoesOn) {
    // The hosts' windows stand on a desktop of the test's own. Under Wine the default desktop
    // belongs to the process that made it first, and takes its display: when that was a host of
    // another test, started with none, no window could be made there.
    const HDESK desktop = CreateDesktopW(kHostDesktop, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    ASSERT_NE(desktop, nullptr) << GetLastError();
    std::string measured;
    for (const HangCase& c : kCases) {
        SCOPED_TRACE(c.mode);
        if (c.needsDisplay && !HasDisplay()) {
            std::printf("case %s skipped: no X server could be started for its window (Xvfb)\n", c.mode);
            continue;
        }
        const std::string app = std::string("Hang-") + c.mode;
        RemoveLog(app);
        const std::string sessionPath = SessionFilePathFor(LogPathOf(app));
        DeleteFileA(sessionPath.c_str());
        const DWORD start = GetTickCount();
        const HostRun run = RunHostIn(Wide(ProgramFolder()), L"HangHost.exe",
                                      Wide(std::string(c.mode) + " " + app), kCaseLimitMs, kHostDesktop);
        const DWORD elapsed = GetTickCount() - start;
        const std::string log = ReadWholeFile(LogPathOf(app));
        measured += MeasuredLine(c.mode, elapsed, run.exitCode, log.size());
        ASSERT_TRUE(run.started);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, c.exitCode);
        std::vector<Report> reports;
        std::string error;
        ASSERT_TRUE(ReadReports(log, &reports, &error)) << error;
        ASSERT_EQ(reports.size(), static_cast<size_t>(c.hangs) + (c.crashAfter ? 1 : 0));
        for (int i = 0; i < c.hangs; ++i) {
            SCOPED_TRACE("hang report " + std::to_string(i + 1));
            ExpectHangReport(reports[static_cast<size_t>(i)], c);
        }
        // The run's one session says it hung when a report was written, and how it ended.
        const SessionFileScan scan = ScanSessionFile(ReadWholeFile(sessionPath));
        ASSERT_EQ(scan.sessions.size(), 1u);
        EXPECT_EQ(scan.sessions[0].hung, c.hangs > 0);
        EXPECT_EQ(scan.sessions[0].crashed, c.crashAfter);
        if (c.crashAfter) {
            const Report& crash = reports.back();
            EXPECT_EQ(crash.kind, ReportKind::Crash);
            EXPECT_FALSE(crash.cutShort);
            EXPECT_TRUE(crash.hasSummary);
            EXPECT_EQ(crash.summary.code, 0xC0000005u);
            EXPECT_GE(FrameNamed(crash, "FaultThroughNull"), 0);
        }
    }
    std::printf("runs:%s\n", measured.c_str());
    CloseDesktop(desktop);
}
