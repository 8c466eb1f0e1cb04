// Crashes in a process that its host damaged first (DamageHost): every run ends within the
// watchdog's budget with the crash code and leaves one report that the strict reader takes
// whole (head, call stack and File Version Data heading) and that names the faulting function
// and its caller; where a lock is held by another thread the report leaves out what would
// wait on it and says so, and ends at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

// The watchdog's budget (the log lock's bound and 30 s) and some room for a loaded machine.
constexpr DWORD kBudgetMs = 60000 + 15000;
constexpr DWORD kLockCaseMs = 5000;
constexpr size_t kRunsAtOnce = 6;

struct Damage {
    const char* name;
    int seeds;        // runs, with seeds 1..seeds
    DWORD limitMs;    // how long one run may take
    bool skipsSteps;  // a lock held elsewhere: the report says what it left out
};

// clang-format off
// name              seeds  limit        skips
constexpr Damage kDamages[] = {
    {"heap-lock",        3, kLockCaseMs, true},
    {"loader-lock",      3, kLockCaseMs, true},
    {"heap-bytes",      20, kBudgetMs,   false},
    {"heap-header",      3, kBudgetMs,   false},
    {"exhaust-all",      3, kBudgetMs,   false},
    {"exhaust-space",    3, kBudgetMs,   false},
    {"module-lists",    20, kBudgetMs,   false},
    {"heap-overrun",    20, kBudgetMs,   false},
    {"chain-garbage",    3, kBudgetMs,   false},
    {"tls-hidden",       3, kBudgetMs,   false},
    {"stack-smash",     20, kBudgetMs,   false},
    {"own-loader-lock",  1, kBudgetMs,   false},
};
// clang-format on

struct DamageRun {
    std::string damage, app, folder;
    int seed = 0;
    DWORD limitMs = 0;
    PROCESS_INFORMATION process = {};
    DWORD start = 0, elapsed = 0, exitCode = 0;
    bool started = false, finished = false;
};

bool Start(DamageRun& run) {
    std::string commandLine =
        "\"" + run.folder + "DamageHost.exe\" " + run.damage + " " + run.app + " " + std::to_string(run.seed);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    run.start = GetTickCount();
    run.started = CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                                 run.folder.c_str(), &startup, &run.process) != FALSE;
    return run.started;
}

void Finish(DamageRun& run) {
    if (!run.started) return;
    run.finished = WaitForSingleObject(run.process.hProcess, kBudgetMs + 15000) == WAIT_OBJECT_0;
    run.elapsed = GetTickCount() - run.start;
    if (!run.finished) TerminateProcess(run.process.hProcess, 0xDEAD);
    GetExitCodeProcess(run.process.hProcess, &run.exitCode);
    CloseHandle(run.process.hThread);
    CloseHandle(run.process.hProcess);
}

// Runs them a few at a time; the time of each is its own, from its start to its end.
void RunAll(std::vector<DamageRun>& runs, size_t atOnce) {
    for (size_t first = 0; first < runs.size(); first += atOnce) {
        const size_t end = first + atOnce < runs.size() ? first + atOnce : runs.size();
        for (size_t i = first; i < end; ++i) {
            RemoveFile(runs[i].folder + runs[i].app + ".ZKE");
            Start(runs[i]);
        }
        for (size_t i = first; i < end; ++i) Finish(runs[i]);
    }
}

}  // namespace

TEST(DamagedProcess, EveryDamageEndsInTimeWithOneWholeReport) {
    std::vector<DamageRun> runs;
    for (const Damage& d : kDamages) {
        for (int seed = 1; seed <= d.seeds; ++seed) {
            DamageRun run;
            run.damage = d.name;
            run.seed = seed;
            run.app = std::string("Damage-") + d.name + "-" + std::to_string(seed);
            run.folder = ProgramFolder();
            run.limitMs = d.limitMs;
            runs.push_back(run);
        }
    }
    // The cases with a time limit of their own run alone, so that the machine's load does
    // not count against them; the rest a few at a time.
    std::vector<DamageRun> alone, together;
    for (const DamageRun& run : runs) (run.limitMs == kLockCaseMs ? alone : together).push_back(run);
    RunAll(alone, 1);
    RunAll(together, kRunsAtOnce);
    runs = alone;
    runs.insert(runs.end(), together.begin(), together.end());

    std::string measured;
    for (const DamageRun& run : runs) {
        SCOPED_TRACE(run.app);
        char line[160];
        std::snprintf(line, sizeof(line), "\n  %-26s %6lu ms  exit %08lX", run.app.c_str(),
                      static_cast<unsigned long>(run.elapsed), static_cast<unsigned long>(run.exitCode));
        measured += line;
        ASSERT_TRUE(run.started);
        EXPECT_TRUE(run.finished);
        EXPECT_LT(run.elapsed, run.limitMs);
        EXPECT_EQ(run.exitCode, kCrashExitCode);
        Report report;
        if (!ReadOneReport(ReadWholeFile(run.folder + run.app + ".ZKE"), &report)) continue;
        EXPECT_NE(report.eip, 0u) << "the head's registers";
        // The faulting function and its caller by name, in a walk's frame or a scan line, and the
        // host's file by its own path, also where random heap bytes hit the loader's copy of it.
        const std::string text = ReadWholeFile(run.folder + run.app + ".ZKE");
        EXPECT_NE(text.find("FaultThroughNull"), std::string::npos);
        EXPECT_NE(text.find("CallerOfFault"), std::string::npos);
        EXPECT_EQ(report.summary.module, run.folder + "DamageHost.exe") << report.summaryLine;
        bool skipsSteps = false;
        for (const Damage& d : kDamages) skipsSteps = skipsSteps || (run.damage == d.name && d.skipsSteps);
        if (skipsSteps) {
            ASSERT_FALSE(report.parsed.skips.empty()) << "the steps left out are named";
            EXPECT_NE(report.parsed.skips[0].thread, GetCurrentThreadId());
            EXPECT_FALSE(report.parsed.fallbackFrames.empty()) << "the frame-pointer walk did the walk";
        }
    }
    std::printf("damaged runs:%s\n", measured.c_str());
}

namespace {

// Runs DamageHost (no damage: the plain fault three calls deep) from folder, wide.
HostRun RunPlainFaultIn(const std::wstring& folder, const std::string& app) {
    return RunHostIn(folder, L"DamageHost.exe", L"none " + Wide(app), kBudgetMs);
}

bool CanWriteInto(const std::string& folder) {
    const std::string probe = folder + "probe.tmp";
    HANDLE file = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    DeleteFileA(probe.c_str());
    return true;
}

void ExpectOneWholeReport(const std::wstring& log) {
    HANDLE file = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "no log where it belongs";
    std::string text(1 << 20, '\0');
    DWORD got = 0;
    ReadFile(file, &text[0], static_cast<DWORD>(text.size()), &got, nullptr);
    CloseHandle(file);
    text.resize(got);
    std::vector<Report> reports;
    std::string error;
    ASSERT_TRUE(ReadReports(text, &reports, &error)) << error;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].parsed.frames.empty());
}

}  // namespace

// A folder name outside the ANSI code page: the log is opened by its wide name, in place.
TEST(DamagedProcess, AFolderNameOutsideTheAnsiCodePageGetsItsLogInPlace) {
    const std::wstring folder = Wide(ProgramFolder()) + L"\u65E5\u672C\u8A9E\\";
    BOOL lossy = FALSE;
    char narrow[MAX_PATH];
    WideCharToMultiByte(CP_ACP, 0, folder.c_str(), -1, narrow, sizeof(narrow), nullptr, &lossy);
    ASSERT_TRUE(lossy) << "code page " << GetACP() << " holds the folder's name: nothing tested";
    std::printf("ANSI code page %u\n", GetACP());
    CreateDirectoryW(folder.c_str(), nullptr);
    for (const wchar_t* file : {L"DamageHost.exe", L"ZKExHand.dll"})
        ASSERT_TRUE(CopyFileW((Wide(ProgramFolder()) + file).c_str(), (folder + file).c_str(), FALSE));
    const std::wstring log = folder + L"Japanese.ZKE";
    RemoveFile(log);
    const HostRun run = RunPlainFaultIn(folder, "Japanese");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, kCrashExitCode);
    ExpectOneWholeReport(log);
}

// The host's folder cannot be written (made immutable by the test's setup, which even root
// cannot write into): the log goes to %LOCALAPPDATA%\CrashDumps\, made at the crash. With
// that folder unwritable too, there is no log and the process still ends with the crash code.
TEST(DamagedProcess, AnUnwritableFolderSendsTheLogToTheFallback) {
    const std::string readOnly = ProgramFolder() + "damage-readonly\\";
    if (CanWriteInto(readOnly))
        GTEST_SKIP() << readOnly << " can be written here: no read-only folder to test";

    const std::string localAppData = ProgramFolder() + "damage-fallback";
    const std::string fallbackLog = localAppData + "\\CrashDumps\\ReadOnly.ZKE";
    RemoveFile(fallbackLog);
    RemoveDirectoryA((localAppData + "\\CrashDumps").c_str());
    CreateDirectoryA(localAppData.c_str(), nullptr);
    const std::string record = ProgramFolder() + "damage-fallback-record.txt";
    DeleteFileA(record.c_str());
    {
        ScopedEnvironment fallback("LOCALAPPDATA", localAppData.c_str());
        ScopedEnvironment standin("ZKPM_STANDIN_RECORD", record.c_str());
        const HostRun run = RunPlainFaultIn(Wide(readOnly), "ReadOnly");
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, kCrashExitCode);
    }
    ExpectOneWholeReport(Wide(fallbackLog));
    // The report says where it was meant to go.
    std::vector<Report> moved;
    std::string error;
    ASSERT_TRUE(ReadReports(ReadWholeFile(fallbackLog), &moved, &error)) << error;
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(moved[0].parsed.inFallback);
    EXPECT_EQ(moved[0].parsed.meantLog, readOnly + "ReadOnly.ZKE");
    // The event names the path that was written.
    const std::string events = ReadWholeFile(record);
    EXPECT_NE(events.find("LogEvent"), std::string::npos) << events;
    EXPECT_NE(events.find(fallbackLog), std::string::npos) << events;
    EXPECT_EQ(ReadWholeFile(readOnly + "ReadOnly.ZKE"), "");

    // Bad input: the fallback cannot be written either.
    {
        ScopedEnvironment fallback("LOCALAPPDATA", (ProgramFolder() + "damage-readonly").c_str());
        const DWORD start = GetTickCount();
        const HostRun run = RunPlainFaultIn(Wide(readOnly), "Nowhere");
        ASSERT_TRUE(run.finished);
        EXPECT_LT(GetTickCount() - start, kLockCaseMs) << "no hang";
        EXPECT_EQ(run.exitCode, kCrashExitCode);
    }
    EXPECT_EQ(ReadWholeFile(readOnly + "Nowhere.ZKE"), "");
    EXPECT_EQ(ReadWholeFile(ProgramFolder() + "damage-readonly\\CrashDumps\\Nowhere.ZKE"), "");
}

// Bad input: a fault inside a DLL's entry point is the loader's to catch, as on Windows: the
// load fails, there is no report, and the host goes on.
TEST(DamagedProcess, AFaultInsideDllMainIsTheLoadersAndNoCrash) {
    RemoveLog("DllMainFault");
    const HostRun run = RunHost("DamageHost.exe", "dllmain-fault DllMainFault");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 77u);
    EXPECT_EQ(ReadWholeFile(LogPathOf("DllMainFault")), "");
}

// The heap's corruption exception is taken at first chance, before a handler of the host's
// own (registered after the reporter's) could continue it.
TEST(DamagedProcess, HeapCorruptionIsReportedAtFirstChance) {
    RemoveLog("HeapCorruption");
    const HostRun run = RunHost("DamageHost.exe", "heap-corruption HeapCorruption");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, kCrashExitCode);
    std::vector<Report> reports;
    std::string error;
    ASSERT_TRUE(ReadReports(ReadWholeFile(LogPathOf("HeapCorruption")), &reports, &error)) << error;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].summary.code, 0xC0000374u);
}
