// The session file as the hosts leave it: every way a run ends, several processes at once, a
// file another writer damaged, and the bound the DLL keeps.
#include <gtest/gtest.h>
#include <windows.h>

#include <ctime>

#include "E2eHarness.h"
#include "base/SessionFile.h"
#include "base/SessionRecords.h"
#include "reader/ReportReader.h"
#include "send/SessionBatch.h"

using namespace zkexhand;

namespace {

std::string SessionFileOf(const std::string& app, const std::string& folder = ProgramFolder()) {
    return folder + app + ".ZKS";
}

std::string Outcome(const Session& s) {
    return std::string(s.crashed ? "crashed" : s.endMark ? "ended" : "open") + (s.hung ? "+hung" : "");
}

uint64_t Now() {
    return static_cast<uint64_t>(std::time(nullptr));
}

bool StartHost(const std::string& program, const std::string& arguments, PROCESS_INFORMATION* process) {
    std::string commandLine = "\"" + ProgramFolder() + program + "\" " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    return CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                          ProgramFolder().c_str(), &startup, process) != FALSE;
}

// A host that waits, killed from outside once its session has begun. While it runs its session
// is not finished; once it is gone, it ended abnormally.
void RunAndTerminate(const std::string& app) {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, (app + "-ready").c_str());
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(StartHost("SessionHost.exe", "wait " + app, &process));
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    CloseHandle(ready);
    const SessionFileScan running = ScanSessionFile(ReadWholeFile(SessionFileOf(app)));
    EXPECT_EQ(running.sessions.size(), 1u);
    EXPECT_TRUE(FinishedSessions(running, Now(), SessionProcess).empty()) << "its process still runs";
    TerminateProcess(process.hProcess, 1);
    EXPECT_EQ(FinishHost(process, 30000).exitCode, 1u);
}

}  // namespace

TEST(SessionE2e, EveryWayARunEndsIsInTheFile) {
    const struct {
        const char* what;
        const char* folder;  // under ProgramFolder()
        const char* scenario;
        const char* app;
        const char* outcome;  // as the sender sends it
        bool hung;
        bool report;
    } cases[] = {
        {"a return from main", "", "exit", "SessionExit", "ended", false, false},
        {"the handler removed", "", "remove", "SessionRemove", "ended", false, false},
        {"a crash", "", "crash", "SessionCrash", "crashed", false, true},
        {"killed from outside", "", "wait", "SessionKilled", "abnormal", false, false},
        {"marked hung (the test path), then a return from main", "injected\\", "exit", "SessionHung", "ended",
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = ProgramFolder() + c.folder;
        RemoveFile(SessionFileOf(c.app, folder));
        RemoveFile(folder + c.app + ".ZKE");
        const uint64_t before = Now();
        if (std::string(c.scenario) == "wait") {
            RunAndTerminate(c.app);
        } else {
            ScopedEnvironment inject("ZKE_INJECT", c.folder[0] != '\0' ? "mark-hung" : "");
            const HostRun run =
                RunHost(std::string(c.folder) + "SessionHost.exe", std::string(c.scenario) + " " + c.app);
            ASSERT_TRUE(run.finished);
            EXPECT_EQ(run.exitCode, c.report ? kCrashExitCode : 0u);
        }
        const uint64_t after = Now();
        const std::string log = ReadWholeFile(folder + c.app + ".ZKE");
        if (c.report) {
            Report report;
            EXPECT_TRUE(ReadOneReport(log, &report));
        } else {
            EXPECT_EQ(log, "");
        }
        const std::string bytes = ReadWholeFile(SessionFileOf(c.app, folder));
        const SessionFileScan scan = ScanSessionFile(bytes);
        EXPECT_EQ(scan.strayBytes, 0u);
        ASSERT_EQ(scan.sessions.size(), 1u);
        const Session& s = scan.sessions[0];
        EXPECT_TRUE(EndsWithNoCase(s.module, "SessionHost.exe")) << s.module;
        EXPECT_EQ(s.version, "2.5.0.7");
        EXPECT_GE(s.started + 1, before);
        EXPECT_LE(s.started, after);
        EXPECT_EQ(s.hung, c.hung);
        // One start, and one record of each mark: a crash's process exit adds no end.
        EXPECT_EQ(bytes.size(), kSessionRecordBytes * (1 + (s.Finished() ? 1 : 0) + (c.hung ? 1 : 0)));
        const std::vector<FinishedSession> finished = FinishedSessions(scan, Now(), SessionProcess);
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_STREQ(finished[0].outcome, c.outcome);
        if (s.Finished()) {
            EXPECT_GE(s.ended, s.started);
            EXPECT_LE(s.ended, after);
        }
    }
}

// A file cut inside a record, with another program's text and a record of a later format in
// it, then four processes that append at once: each of their records lands whole, and the
// records that were there are still found.
TEST(SessionE2e, ProcessesAppendWholeRecordsToADamagedFile) {
    const std::string app = "SessionShared";
    const std::string path = SessionFileOf(app);
    RemoveFile(path);
    const uint64_t now = Now();
    const std::string old = SessionRecordBytes(SessionMark::kStarted, 1, 1, now - 50) +
                            SessionRecordBytes(SessionMark::kEnded, 1, 1, now - 50, now - 40);
    const std::string cut = SessionRecordBytes(SessionMark::kStarted, 2, 2, now - 30).substr(0, 61);
    const std::string text = "a line of another program\r\n";
    WriteWholeFile(path, old + OtherFormatRecord(3) + text + cut);
    const std::vector<HostRun> runs =
        RunHostsTogether("SessionHost.exe", std::vector<std::string>(4, "exit " + app), "SessionSharedStart");
    for (const HostRun& run : runs) EXPECT_EQ(run.exitCode, 0u);
    const SessionFileScan scan = ScanSessionFile(ReadWholeFile(path));
    EXPECT_EQ(scan.strayBytes, text.size() + cut.size());
    EXPECT_EQ(scan.otherFormat, 1u);
    ASSERT_EQ(scan.sessions.size(), 5u);
    for (const Session& s : scan.sessions) EXPECT_EQ(Outcome(s), "ended") << s.Id();
}

// A file no sender ever compacts stays within the bound: the installation drops the oldest
// sessions of a file over it.
TEST(SessionE2e, TheFileStaysBoundedWithoutASender) {
    const std::string app = "SessionBound";
    const std::string path = SessionFileOf(app);
    RemoveFile(path);
    const uint64_t now = Now();
    std::string bytes;
    for (uint32_t p = 1; p <= 100; ++p)
        bytes += SessionRecordBytes(SessionMark::kStarted, p, p, now - 1000 + p) +
                 SessionRecordBytes(SessionMark::kCrashed, p, p, now - 1000 + p, now - 999 + p);
    ASSERT_GT(bytes.size(), kSessionFileBound);
    WriteWholeFile(path, bytes);
    const HostRun run = RunHost("SessionHost.exe", "exit " + app);
    EXPECT_EQ(run.exitCode, 0u);
    const std::string after = ReadWholeFile(path);
    EXPECT_LE(after.size(), kSessionFileBound / 2 + 2 * kSessionRecordBytes);
    const SessionFileScan scan = ScanSessionFile(after);
    ASSERT_GE(scan.sessions.size(), 2u);
    EXPECT_EQ(Outcome(scan.sessions.back()), "ended") << "the new session";
    EXPECT_EQ(scan.sessions[scan.sessions.size() - 2].processId, 100u) << "the newest old session is kept";
    for (const Session& s : scan.sessions) EXPECT_TRUE(s.Finished()) << "the kept ones whole";
}
