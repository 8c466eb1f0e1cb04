/*
 * Runs CrashHost.exe in one scenario after another and judges the crash reporter from outside, by
 * the process's exit code and by the log it leaves. A test first removes the log of its
 * application name where it will look at it, since reports append, then starts the host with a
 * scenario and that name, and reads the log back through ReadLog or ReadOneReport. Exit code
 * kCrashExitCode means the crash entry ended the process, while 77 is the host's own sign that a
 * scenario checked inside it went well. Tests that share a log between processes also compare its
 * earlier bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

// A log that cannot be parsed is recorded as a failure but does not stop the test, so callers
// check the number of reports before they index into the result.
std::vector<Report> ReadLog(const std::string& appName) {
    std::vector<Report> reports;
    std::string error;
    const std::string log = ReadWholeFile(LogPathOf(appName));
    EXPECT_TRUE(ReadReports(log, &reports, &error)) << error;
    return reports;
}

// The size is compared first, because the unsigned subtraction would wrap for a text shorter than
// the tail. Case matters here.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Asks for the file itself, so that a log never created can be told from an empty one.
bool LogExists(const std::string& appName) {
    return GetFileAttributesA(LogPathOf(appName).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

TEST(CrashEntry, EachFaultGivesOneReportAndTheCrashExitCode) {
    struct Case {
        const char* scenario;
        uint32_t code;
        const char* name;  // null: no summary (the address lies in no module)
        bool inHost;       // the faulting module is the host executable
    };
    constexpr Case kCases[] = {
        {"write-av", 0xC0000005, "ACCESS_VIOLATION", true},
        {"read-av", 0xC0000005, "ACCESS_VIOLATION", true},
        {"divide-by-zero", 0xC0000094, "INT_DIVIDE_BY_ZERO", true},
        {"breakpoint", 0x80000003, "BREAKPOINT", true},
        {"illegal", 0xC000001D, "ILLEGAL_INSTRUCTION", true},
        {"privileged", 0xC0000096, "PRIV_INSTRUCTION", true},
        // Wine's NTDLL has no message table: a code outside the fixed table has an empty name.
        {"raise-custom", 0xE0001234, "", false},
        {"outside-module", 0xC000001D, nullptr, false},
    };
    // Each scenario logs under its own name, such as "Fault-read-av", so one report per log is the
    // right count.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.scenario);
        const std::string app = std::string("Fault-") + c.scenario;
        RemoveLog(app);
        const HostRun run = RunHost("CrashHost.exe", std::string(c.scenario) + " " + app);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, kCrashExitCode);
        const std::vector<Report> reports = ReadLog(app);
        ASSERT_EQ(reports.size(), 1u);
        const Report& r = reports[0];
        // With the fault address in no module there is nothing to fill a summary with; the report
        // must still exist, but the checks below do not apply.
        if (c.name == nullptr) {
            EXPECT_FALSE(r.hasSummary) << r.summaryLine;
            continue;
        }
        ASSERT_TRUE(r.hasSummary);
        EXPECT_EQ(r.summary.code, c.code);
        // For raise-custom this compares with an empty string: the summary is there, only its name
        // is blank.
        EXPECT_EQ(r.summary.name, c.name);
        if (c.inHost) {
            EXPECT_TRUE(EndsWith(r.summary.module, "\\CrashHost.exe")) << r.summary.module;
            EXPECT_EQ(r.summary.section, "01") << "code lies in the first section, .text";
            // The breakpoint case is left out: there the address in the registers is not compared
            // with the one in the summary.
            if (c.code != 0x80000003) {
                EXPECT_EQ(r.eip, r.summary.address) << "CS:EIP shows the faulting instruction";
            }
        }
    }
}

// The host is given "-" for a null name, and the report must then be in the log of the default
// name, "Quorvel". The second run passes a nonzero first argument and must still give an ordinary
// report.
TEST(CrashEntry, NullNameUsesTheDefaultAndTheFirstArgumentIsIgnored) {
    RemoveLog("Quorvel");
    RemoveLog("Reserved");
    EXPECT_EQ(RunHost("CrashHost.exe", "write-av -").exitCode, kCrashExitCode);
    EXPECT_EQ(ReadLog("Quorvel").size(), 1u);
    EXPECT_EQ(RunHost("CrashHost.exe", "write-av Reserved --reserved=12345").exitCode, kCrashExitCode);
    const std::vector<Report> reports = ReadLog("Reserved");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].summary.name, "ACCESS_VIOLATION");
}

TEST(CrashEntry, LaterReportsAppendAndLeaveEarlierBytesAlone) {
    const std::string app = "Append";
    RemoveLog(app);
    // This is an ASSERT because the comparison of old and new bytes means nothing without a first
    // report.
    ASSERT_EQ(RunHost("CrashHost.exe", "write-av " + app).exitCode, kCrashExitCode);
    const std::string first = ReadWholeFile(LogPathOf(app));
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(RunHost("CrashHost.exe", "divide-by-zero " + app).exitCode, kCrashExitCode);
    const std::string both = ReadWholeFile(LogPathOf(app));
    ASSERT_GT(both.size(), first.size());
    EXPECT_EQ(both.compare(0, first.size(), first), 0) << "the first report is unchanged";
    // The two runs use different faults, so the codes also show the order: the older report comes
    // first.
    const std::vector<Report> reports = ReadLog(app);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].summary.code, 0xC0000005u);
    EXPECT_EQ(reports[1].summary.code, 0xC0000094u);
}

// Two or eight threads fault in one process. The test accepts a log without a report but never a
// second one, and the process must still end with the crash exit code.
TEST(CrashEntry, ThreadsFaultingTogetherGiveAtMostOneReport) {
    for (const char* scenario : {"two-threads", "eight-threads"}) {
        SCOPED_TRACE(scenario);
        const std::string app = std::string("Threads-") + scenario;
        RemoveLog(app);
        const HostRun run = RunHost("CrashHost.exe", std::string(scenario) + " " + app);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, kCrashExitCode);
        EXPECT_LE(ReadLog(app).size(), 1u);
    }
}

// Each variant uses its own name, so the presence or absence of a log can be traced to that one
// run.
TEST(CrashEntry, InstallationVariants) {
    // A null handle given back changes nothing: the report is written.
    RemoveLog("DeleteNull");
    EXPECT_EQ(RunHost("CrashHost.exe", "delete-null DeleteNull").exitCode, kCrashExitCode);
    EXPECT_EQ(ReadLog("DeleteNull").size(), 1u);

    // Two installations, one removed: the crash entry stays with an empty log path.
    RemoveLog("TwiceOne");
    const HostRun one = RunHost("CrashHost.exe", "install-twice-remove-one TwiceOne");
    EXPECT_TRUE(one.finished);
    // The exit code shows that the crash entry still took the fault, and the absent log shows that
    // it had no path to write to.
    EXPECT_EQ(one.exitCode, kCrashExitCode);
    EXPECT_FALSE(LogExists("TwiceOne"));

    // Both removed: the platform's default handling ends the process with the exception's code.
    RemoveLog("TwiceBoth");
    const HostRun both = RunHost("CrashHost.exe", "install-twice-remove-both TwiceBoth");
    EXPECT_TRUE(both.finished);
    // This is the access violation's own code, not kCrashExitCode, so the library no longer had a
    // hand in ending the process.
    EXPECT_EQ(both.exitCode, 0xC0000005u);
    EXPECT_FALSE(LogExists("TwiceBoth"));
}

// Here the exit code is the whole result; no log is read. Any code other than 77 means that the
// host's handler did not get the exception as planned.
TEST(CrashEntry, NothingOfTheLibraryRunsAfterRemovalAndUnload) {
    const HostRun run = RunHost("CrashHost.exe", "remove-unload-raise Unloaded");
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 77u) << "the host's own handler took the exception; nothing of ours was called";
}

// The host does the counting of threads itself and reports the step that went wrong through its
// exit code.
TEST(CrashEntry, OneWatchdogThreadForAnyNumberOfInstallationsUntilTheLastRemoval) {
    const HostRun run = RunHost("CrashHost.exe", "watchdog-threads Watchdog");
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 77u)
        << "21: none after installing; 22: a second; 23: gone too early; 24: left behind";
}

// A thread that is ending needs the loader lock, so a removal that waited for one while holding
// that lock would never return. The finished flag catches such a hang, and the exit code tells the
// rest.
TEST(CrashEntry, RemovalUnderTheLoaderLockReturnsAtOnceAndTheLibraryCanGoAfterwards) {
    const HostRun run = RunHost("CrashHost.exe", "remove-holding-loader-lock Unloaded");
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 77u) << "9: removal waited; 8: the library stayed loaded";
}

TEST(CrashEntry, ALogThatCannotBeOpenedStillEndsTheProcess) {
    // The name leads into a folder that does not exist.
    const HostRun missing = RunHost("CrashHost.exe", "write-av NoSuchFolder\\App");
    // The process must end by itself even though no report can be written; a hang would show here.
    EXPECT_TRUE(missing.finished);
    EXPECT_EQ(missing.exitCode, kCrashExitCode);
    // A name whose log path would not fit in MAX_PATH: no log, rather than a cut name.
    const std::string longName(300, 'n');
    // The name alone has 300 characters, more than the 260 of MAX_PATH, before any folder is put
    // in front of it.
    const HostRun tooLong = RunHost("CrashHost.exe", "write-av " + longName);
    EXPECT_TRUE(tooLong.finished);
    EXPECT_EQ(tooLong.exitCode, kCrashExitCode);
    WIN32_FIND_DATAA found;
    // The pattern matches a name cut at any length from four letters up, so the test need not know
    // where a cut would fall.
    HANDLE search = FindFirstFileA((ProgramFolder() + "nnnn*").c_str(), &found);
    EXPECT_EQ(search, INVALID_HANDLE_VALUE) << "nothing was written under a cut name";
    // Reached with an open search only when the check above has failed.
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
}

namespace {
// Takes over the file handle and closes it; the test must not use or close it after starting this
// thread.
DWORD WINAPI CloseAfterAMoment(void* file) {
    Sleep(1500);
    CloseHandle(file);
    return 0;
}
}  // namespace

// Another program that has the log open without sharing for a moment (an indexer, a virus
// scanner; under Wine another crashing process's IMAGEHLP, which opens every file of its folder
// looking for a PDB): the report waits for it and goes into the log, not to the fallback.
TEST(CrashEntry, ALogHeldForAMomentByAnotherProgramStillTakesTheReport) {
    const std::string app = "HeldLog";
    RemoveLog(app);
    // Share mode 0 makes every other attempt to open the log fail until this handle is closed.
    // CREATE_ALWAYS leaves an empty file, so whatever is read later comes from the host.
    HANDLE held = CreateFileA(LogPathOf(app).c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // Started before the host, so the 1.5 seconds also cover the host's start, and the log is
    // released while the test is waiting in RunHost.
    HANDLE release = CreateThread(nullptr, 0, CloseAfterAMoment, held, 0, nullptr);
    ASSERT_NE(release, nullptr);
    const HostRun run = RunHost("CrashHost.exe", "write-av " + app);
    // The handle must be closed before the log is read below, or the test would shut itself out.
    WaitForSingleObject(release, INFINITE);
    CloseHandle(release);
    EXPECT_EQ(run.exitCode, kCrashExitCode);
    Report report;
    EXPECT_TRUE(ReadOneReport(ReadWholeFile(LogPathOf(app)), &report));
}

// One report is written first, so that the six processes append to a log with content and its
// earlier bytes can be checked for damage.
TEST(CrashEntry, ProcessesCrashingAtOnceKeepEveryReportWhole) {
    const std::string app = "Together";
    RemoveLog(app);
    ASSERT_EQ(RunHost("CrashHost.exe", "read-av " + app).exitCode, kCrashExitCode);
    const std::string earlier = ReadWholeFile(LogPathOf(app));
    constexpr int kProcesses = 6;
    const std::vector<std::string> arguments(kProcesses, "write-av " + app);
    const std::vector<HostRun> runs = RunHostsTogether("CrashHost.exe", arguments, "ZKExHandE2eTogether");
    for (const HostRun& run : runs) {
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, kCrashExitCode);
    }
    const std::string log = ReadWholeFile(LogPathOf(app));
    EXPECT_EQ(log.compare(0, earlier.size(), earlier), 0) << "the earlier report is unchanged";
    const std::vector<Report> reports = ReadLog(app);
    // One earlier report and six new ones make seven; a lost or merged report would change the
    // count.
    ASSERT_EQ(reports.size(), 1u + kProcesses);
    // Starts at 1 because index 0 is the earlier report.
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_EQ(reports[i].summary.code, 0xC0000005u);
}
