// Crashes that used to cost the report or freeze another program: every case ends with the
// crash code and one whole report that names the crashing function and its caller; a crash
// among threads that come and go leaves every thread of another program running.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

constexpr DWORD kNoSse = 20;
constexpr size_t kReportSizeBound = 200 * 1024;

struct LossCase {
    const char* name;
    const char* fault;   // the crashing function
    const char* caller;  // the function that called it
    bool repeats;        // a recursion: folded frames
};

// clang-format off
// name                fault                  caller                 repeats
constexpr LossCase kCases[] = {
    {"x87-divide",       "UnmaskedX87Division", "X87DivideByZero",     false},
    {"x87-invalid",      "UnmaskedX87Division", "X87InvalidOperation", false},
    {"sse-divide",       "SseDivideByZero",     "CallerOfFault",       false},
    {"overflow-main",    "Recurse",             "StartRecursion",      true},
    {"overflow-thread",  "Recurse",             "StartRecursion",      true},
    {"forged-throw",     "ForgedThrow",         "CallerOfFault",       false},
    {"forged-long-name", "ForgedThrowLongName", "CallerOfFault",       false},
};
// clang-format on

const LossCase& CaseNamed(const std::string& name) {
    for (const LossCase& c : kCases) {
        if (name == c.name) return c;
    }
    ADD_FAILURE() << "no case " << name;
    return kCases[0];
}

struct CaseRun {
    HostRun run;
    DWORD elapsed = 0;
    std::string text;  // the log
};

// Each case runs once per test program; the tests read its run and its log.
const CaseRun& RunCase(const LossCase& c) {
    static std::vector<std::pair<std::string, CaseRun>> done;
    for (const auto& entry : done) {
        if (entry.first == c.name) return entry.second;
    }
    const std::string app = std::string("Loss-") + c.name;
    RemoveLog(app);
    CaseRun result;
    const DWORD start = GetTickCount();
    result.run = RunHost("LossHost.exe", std::string(c.name) + " " + app);
    result.elapsed = GetTickCount() - start;
    result.text = ReadWholeFile(LogPathOf(app));
    done.emplace_back(c.name, result);
    return done.back().second;
}

bool NoSse(const LossCase& c, const CaseRun& run) {
    return std::string(c.name) == "sse-divide" && run.run.exitCode == kNoSse;
}

// The Cause section's lines as the log holds them.
std::string CauseOf(const std::string& text) {
    const size_t at = text.find("\r\nCause:\r\n");
    if (at == std::string::npos) return "";
    const size_t end = text.find("\r\n\r\n", at + 2);
    return text.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
}

}  // namespace

TEST(LossCases, EveryCaseEndsWithTheCrashCodeAndOneWholeReport) {
    std::string measured;
    for (const LossCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const CaseRun& run = RunCase(c);
        ASSERT_TRUE(run.run.started);
        if (NoSse(c, run)) {
            std::printf("%s skipped: this processor has no SSE\n", c.name);
            continue;
        }
        measured += MeasuredLine(c.name, run.elapsed, run.run.exitCode, run.text.size());
        EXPECT_TRUE(run.run.finished);
        EXPECT_EQ(run.run.exitCode, kCrashExitCode);
        Report report;
        if (!ReadOneReport(run.text, &report)) continue;
        EXPECT_NE(report.eip, 0u) << "the head's registers";
        for (const CutLine& cut : report.parsed.cuts) ADD_FAILURE() << "cut in " << cut.section;
        EXPECT_NE(run.text.find(c.fault), std::string::npos);
        EXPECT_NE(run.text.find(c.caller), std::string::npos);
        EXPECT_LT(run.text.size(), kReportSizeBound);
        uint32_t folded = 0;
        for (const StackFrame& frame : report.parsed.frames) {
            folded += frame.repeatsAfter;
            EXPECT_FALSE(frame.walkStops) << "walk stopped at " << frame.walkStoppedAt;
        }
        if (c.repeats)
            EXPECT_GT(folded, 100u) << "the recursion's frames folded";
        else
            EXPECT_EQ(folded, 0u);
    }
    std::printf("runs:%s\n", measured.c_str());
}

// The floating-point faults are reported with their own codes; the report's own floating-point
// work does not fault again on what they left.
TEST(LossCases, FloatingPointFaultsKeepTheirCodes) {
    struct Expected {
        const char* name;
        uint32_t codeA, codeB;  // the code, or either of two where the systems differ
    };
    // Windows raises an SSE fault as STATUS_FLOAT_MULTIPLE_TRAPS; Wine may give the x87 code.
    const Expected expected[] = {
        {"x87-divide", 0xC000008E, 0xC000008E},
        {"x87-invalid", 0xC0000090, 0xC0000090},
        {"sse-divide", 0xC00002B5, 0xC000008E},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const LossCase& c = CaseNamed(e.name);
        const CaseRun& run = RunCase(c);
        if (NoSse(c, run)) continue;
        Report report;
        if (!ReadOneReport(run.text, &report)) continue;
        EXPECT_TRUE(report.summary.code == e.codeA || report.summary.code == e.codeB)
            << std::hex << report.summary.code;
        EXPECT_FALSE(report.parsed.frames.empty());
    }
}

// Forged throw information: a name of bytes no name holds is not printed; a name of 64 KiB
// puts no raw bytes into the cause either.
TEST(LossCases, ForgedThrowInformationPutsNoRawBytesIntoTheCause) {
    const std::string forged = CauseOf(RunCase(CaseNamed("forged-throw")).text);
    EXPECT_NE(forged.find("\r\n    C++ exception: (type name not readable)\r\n"), std::string::npos)
        << forged;
    for (const char* name : {"forged-throw", "forged-long-name"}) {
        const std::string cause = CauseOf(RunCase(CaseNamed(name)).text);
        for (unsigned char c : cause) {
            EXPECT_TRUE(c >= 0x20 || c == '\r' || c == '\n') << name << ": " << cause;
            EXPECT_LT(c, 0x80) << name << ": " << cause;
        }
    }
}

// A stack overflow's report names the recursion and what started it: the recursing function's
// block carries the count of its repeats and the next block is the function that called it first.
TEST(LossCases, AStackOverflowFoldsItsRecursion) {
    for (const char* name : {"overflow-main", "overflow-thread"}) {
        SCOPED_TRACE(name);
        const LossCase& c = CaseNamed(name);
        Report report;
        if (!ReadOneReport(RunCase(c).text, &report)) continue;
        EXPECT_EQ(report.summary.code, 0xC00000FDu);
        const std::vector<StackFrame>& frames = report.parsed.frames;
        size_t recursing = frames.size();
        for (size_t i = 0; i < frames.size() && recursing == frames.size(); ++i) {
            if (frames[i].repeatsAfter != 0) recursing = i;
        }
        ASSERT_LT(recursing + 1, frames.size());
        EXPECT_NE(frames[recursing].symbol.find(c.fault), std::string::npos) << frames[recursing].symbol;
        EXPECT_NE(frames[recursing + 1].symbol.find(c.caller), std::string::npos)
            << frames[recursing + 1].symbol;
    }
}

namespace {

// The threads of a process whose suspend count is above 0, each read by suspending and
// resuming it.
std::vector<DWORD> SuspendedThreadsOf(DWORD processId, size_t* seen) {
    std::vector<DWORD> suspended;
    *seen = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return suspended;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != processId) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        const DWORD before = SuspendThread(thread);
        if (before != static_cast<DWORD>(-1)) {
            ++*seen;
            ResumeThread(thread);
            if (before > 0) suspended.push_back(entry.th32ThreadID);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return suspended;
}

}  // namespace

// A host whose threads start and end all the time crashes, again and again, while another
// program starts threads of its own: thread ids that end in the host go to the other program's
// new threads, and none of those may be left suspended.
TEST(LossCases, ACrashAmongThreadsThatComeAndGoLeavesOtherProgramsRunning) {
    const std::string event = "LossBystander-" + std::to_string(GetCurrentProcessId());
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, (event + "-ready").c_str());
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, (event + "-stop").c_str());
    HANDLE quit = CreateEventA(nullptr, TRUE, FALSE, (event + "-quit").c_str());
    ASSERT_TRUE(ready != nullptr && stop != nullptr && quit != nullptr);
    std::string commandLine = "\"" + ProgramFolder() + "LossHost.exe\" bystander " + event;
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION bystander = {};
    ASSERT_TRUE(CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                               ProgramFolder().c_str(), &startup, &bystander));
    ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);

    constexpr int kCrashes = 10;
    int crashed = 0;
    for (int i = 0; i < kCrashes; ++i) {
        const std::string app = "Loss-churn-" + std::to_string(i);
        RemoveLog(app);
        const HostRun run = RunHost("ProcessHost.exe", "churn " + app);
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, kCrashExitCode);
        std::vector<Report> reports;
        std::string error;
        EXPECT_TRUE(ReadReports(ReadWholeFile(LogPathOf(app)), &reports, &error)) << error;
        EXPECT_EQ(reports.size(), 1u);
        if (run.exitCode == kCrashExitCode) ++crashed;
    }
    SetEvent(stop);
    Sleep(1000);  // the bystander's last short threads end
    size_t seen = 0;
    const std::vector<DWORD> suspended = SuspendedThreadsOf(bystander.dwProcessId, &seen);
    SetEvent(quit);
    const HostRun run = FinishHost(bystander, 30000);
    std::printf("%d crashes; the bystander's threads afterwards: %zu, suspended: %zu\n", crashed, seen,
                suspended.size());
    EXPECT_EQ(crashed, kCrashes);
    EXPECT_GE(seen, 4u) << "the bystander's own four threads were read";
    for (DWORD id : suspended) ADD_FAILURE() << "the bystander's thread " << id << " was left suspended";
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0u);
    CloseHandle(quit);
    CloseHandle(stop);
    CloseHandle(ready);
}
