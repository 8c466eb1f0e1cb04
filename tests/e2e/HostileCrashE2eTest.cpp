// Crashes at their worst: no stack left, a corrupted process, unreadable or vanished modules,
// a fault inside the reporter, many threads and many processes at once. Each must still end
// with the crash exit code and leave a complete report (or, where a line cannot be had, a
// report complete but for that line), with nothing earlier in the log changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

namespace {

struct Crash {
    HostRun run;
    std::vector<Report> reports;
};

// Runs one scenario into a fresh log and reads every report in it strictly.
Crash RunScenario(const std::string& scenario, const std::string& app, const std::string& folder = "") {
    Crash crash;
    const std::string log = ProgramFolder() + folder + app + ".ZKE";
    DeleteFileA(log.c_str());
    crash.run = RunHost(folder + "CrashHost.exe", scenario + " " + app);
    std::string error;
    EXPECT_TRUE(ReadReports(ReadWholeFile(log), &crash.reports, &error)) << error;
    return crash;
}

constexpr size_t kFrameCap = 256;

DWORD WINAPI KillAfterThreeSeconds(void* process) {
    Sleep(3000);
    TerminateProcess(static_cast<HANDLE>(process), 0xDEAD);
    return 0;
}

}  // namespace

TEST(HostileCrash, StackOverflowGivesACompleteReportCutAtTheFrameCap) {
    const Crash crash = RunScenario("stack-overflow", "Overflow");
    ASSERT_TRUE(crash.run.finished);
    EXPECT_EQ(crash.run.exitCode, kCrashExitCode);
    ASSERT_EQ(crash.reports.size(), 1u);
    EXPECT_EQ(crash.reports[0].summary.name, "STACK_OVERFLOW");
    EXPECT_EQ(crash.reports[0].parsed.frames.size(), kFrameCap);
    ASSERT_EQ(crash.reports[0].parsed.versions.size(), 1u) << "every frame is the host's";
    EXPECT_TRUE(crash.reports[0].parsed.versions[0].HasLine("    OriginalFilename: CrashHost.exe"));
}

TEST(HostileCrash, FaultsInABrokenProcessStillGiveCompleteReports) {
    struct Case {
        const char* scenario;
        bool summary;  // whether the faulting module can still be named
    };
    constexpr Case kCases[] = {
        {"little-stack", true},
        {"corrupt-heap", true},
        // The host's headers are unreadable: no logical address for its frames.
        {"hidden-headers", false},
        {"unloaded-module", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.scenario);
        const Crash crash = RunScenario(c.scenario, std::string("Broken-") + c.scenario);
        ASSERT_TRUE(crash.run.finished);
        EXPECT_EQ(crash.run.exitCode, kCrashExitCode);
        ASSERT_EQ(crash.reports.size(), 1u);
        EXPECT_EQ(crash.reports[0].hasSummary, c.summary) << crash.reports[0].summaryLine;
        if (c.summary) {
            EXPECT_EQ(crash.reports[0].summary.name, "ACCESS_VIOLATION");
            // The host's own frames come first; its version block is there.
            ASSERT_FALSE(crash.reports[0].parsed.versions.empty());
            EXPECT_TRUE(crash.reports[0].parsed.versions[0].HasLine("    OriginalFilename: CrashHost.exe"));
        }
    }
}

TEST(HostileCrash, AFaultInsideTheReporterEndsWithTheCrashCodeAndKeepsWhatWasWritten) {
    const std::string app = "OwnFault";
    const std::string log = ProgramFolder() + "injected\\" + app + ".ZKE";
    DeleteFileA(log.c_str());
    // The head is written in 8 pieces (separator, summary and its line end, 5 register pieces):
    // the fault hits the first piece of the code listing.
    ScopedEnvironment inject("ZKE_INJECT", "fault-after-writes:9");
    const HostRun run = RunHost("injected\\CrashHost.exe", "write-av " + app);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, kCrashExitCode);
    const std::string text = ReadWholeFile(log);
    EXPECT_EQ(text.find("\r\n\r\n=========================\r\n"), 0u);
    EXPECT_NE(text.find("Flags="), std::string::npos) << "the head written before the fault stays";
    EXPECT_EQ(text.find("Call stack:"), std::string::npos) << "nothing after the fault";
}

TEST(HostileCrash, EightThreadsFaultingTogetherGiveOneCompleteReport) {
    const Crash crash = RunScenario("eight-threads", "EightThreads");
    ASSERT_TRUE(crash.run.finished);
    EXPECT_EQ(crash.run.exitCode, kCrashExitCode);
    ASSERT_EQ(crash.reports.size(), 1u);
    EXPECT_FALSE(crash.reports[0].parsed.versions.empty());
}

TEST(HostileCrash, SixteenProcessesAtOnceEvenWithOneKilledHoldingTheLock) {
    const std::string app = "Sixteen";
    const std::string log = ProgramFolder() + "injected\\" + app + ".ZKE";
    DeleteFileA(log.c_str());
    // First a process that stops inside its report while it holds the log's lock...
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, "ZKExHandInjectedLockHeld");
    PROCESS_INFORMATION holder = {};
    {
        ScopedEnvironment inject("ZKE_INJECT", "hang-after-lock");
        std::string commandLine = "\"" + ProgramFolder() + "injected\\CrashHost.exe\" write-av " + app;
        STARTUPINFOA startup = {};
        startup.cb = sizeof(startup);
        ASSERT_TRUE(CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &holder));
    }
    ASSERT_EQ(WaitForSingleObject(held, 30000), WAIT_OBJECT_0);
    // ...then 15 more released together; the holder is killed while they wait for the lock.
    constexpr int kOthers = 15;
    HANDLE killer = CreateThread(nullptr, 0, KillAfterThreeSeconds, holder.hProcess, 0, nullptr);
    const DWORD start = GetTickCount();
    const std::vector<HostRun> runs =
        RunHostsTogether("injected\\CrashHost.exe", std::vector<std::string>(kOthers, "write-av " + app),
                         "ZKExHandE2eSixteen");
    const DWORD elapsed = GetTickCount() - start;
    WaitForSingleObject(killer, 10000);
    for (const HostRun& run : runs) {
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, kCrashExitCode);
    }
    EXPECT_LT(elapsed, 60000u) << "no process waited past the lock's bound";
    std::vector<Report> reports;
    std::string error;
    ASSERT_TRUE(ReadReports(ReadWholeFile(log), &reports, &error)) << error;
    EXPECT_EQ(reports.size(), static_cast<size_t>(kOthers))
        << "the killed holder wrote nothing; no other was lost";
    CloseHandle(killer);
    CloseHandle(holder.hThread);
    CloseHandle(holder.hProcess);
    CloseHandle(held);
}

// Without IMAGEHLP the call stack follows the saved frame pointers: the same frames of the
// host, with exports but no symbol lines, and the same closing sections.
TEST(FramePointerWalk, WalksTheHostsFramesWhenDebugHelpIsMissing) {
    const std::string app = "FramePointers";
    const std::string log = ProgramFolder() + "injected\\" + app + ".ZKE";
    DeleteFileA(log.c_str());
    ScopedEnvironment inject("ZKE_INJECT", "refuse:debughelp");
    const HostRun run = RunHost("injected\\CrashHost.exe", "write-av " + app);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, kCrashExitCode);
    std::vector<Report> reports;
    std::string error;
    ASSERT_TRUE(ReadReports(ReadWholeFile(log), &reports, &error)) << error;
    ASSERT_EQ(reports.size(), 1u);
    const ReportBody& body = reports[0].parsed;
    // The host's frames up to main, then the system's thread start-up in kernel32 and ntdll.
    ASSERT_GE(body.frames.size(), 4u);
    EXPECT_EQ(body.frames[0].address, reports[0].eip);
    EXPECT_EQ(body.frames[0].frame, reports[0].ebp);
    bool kernel32 = false;
    for (size_t i = 0; i < body.frames.size(); ++i) {
        EXPECT_FALSE(body.frames[i].hasSymbol) << "symbol lines come only from IMAGEHLP";
        if (i > 0) {
            EXPECT_GT(body.frames[i].frame, body.frames[i - 1].frame);
        }
        if (body.frames[i].hasExport && body.frames[i].exportName == "BaseThreadInitThunk") kernel32 = true;
    }
    EXPECT_TRUE(kernel32) << "the walk reaches kernel32's thread start";
    ASSERT_GE(body.versions.size(), 2u);
    EXPECT_TRUE(body.versions[0].HasLine("    OriginalFilename: CrashHost.exe"));
    EXPECT_TRUE(body.versions[1].HasLine("    OriginalFilename: kernel32.dll"));
}
