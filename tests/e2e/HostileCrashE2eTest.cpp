// Crashes at their worst: no stack left, a corrupted process, unreadable or vanished modules,
// a fault inside the reporter, many threads and many processes at once. Each must still end
// with the crash exit code and leave a complete report (or, where a line cannot be had, a
// report complete but for that line), with nothing earlier in the log changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "base/ReportFormat.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

struct Crash {
    HostRun run;
    std::vector<Report> reports;
};

// Runs one scenario into a fresh log and reads every report in it strictly.
Crash RunScenario(const std::string& scenario, const std::string& app, const std::string& folder = "") {
    Crash crash;
    const std::string log = ProgramFolder() + folder + app + ".ZKE";
    RemoveFile(log);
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

// The recursion's frames are folded into one block, so the walk goes on past them to the
// thread's start instead of stopping at its frame bound.
TEST(HostileCrash, StackOverflowGivesACompleteReportWithTheRecursionFolded) {
    const Crash crash = RunScenario("stack-overflow", "Overflow");
    ASSERT_TRUE(crash.run.finished);
    EXPECT_EQ(crash.run.exitCode, kCrashExitCode);
    ASSERT_EQ(crash.reports.size(), 1u);
    EXPECT_EQ(crash.reports[0].summary.name, "STACK_OVERFLOW");
    const std::vector<StackFrame>& frames = crash.reports[0].parsed.frames;
    EXPECT_LT(frames.size(), kFrameCap);
    uint32_t folded = 0;
    for (const StackFrame& frame : frames) {
        folded += frame.repeatsAfter;
        EXPECT_FALSE(frame.walkStops);
    }
    EXPECT_GT(folded, kFrameCap);
    ASSERT_FALSE(crash.reports[0].parsed.versions.empty());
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
        // The host's headers are unreadable: its file's header places its frames.
        {"hidden-headers", true},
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

TEST(HostileCrash, AFaultInsideTheReporterCutsThatSectionAndTheReportGoesOn) {
    struct Case {
        const char* inject;
        const char* section;  // the section the cut line ends
        bool fallback;        // whether the frame-pointer walk follows
    };
    // The head is written in 8 pieces (separator, summary and its line end, 5 register pieces),
    // the listing in one, the call stack's headings in two, then the first frame's line.
    const Case kCases[] = {
        {"fault-after-writes:9", "listing", false},     // the listing, written in one piece
        {"fault-after-writes:13", "call stack", true},  // the first frame's Filename line
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.inject);
        const InjectedRun injected = RunInjectedCrashHost(c.inject, "OwnFault");
        ASSERT_TRUE(injected.run.finished);
        EXPECT_EQ(injected.run.exitCode, kCrashExitCode);
        std::vector<Report> reports;
        std::string error;
        ASSERT_TRUE(ReadReports(injected.log, &reports, &error)) << error;
        ASSERT_EQ(reports.size(), 1u);
        const ReportBody& body = reports[0].parsed;
        ASSERT_EQ(body.cuts.size(), 1u);
        EXPECT_EQ(body.cuts[0].section, c.section);
        EXPECT_EQ(body.cuts[0].code, 0xC0000005u);
        EXPECT_EQ(body.listing.empty(), !c.fallback);
        // The rest of the report as ever; after a cut walk, the frame-pointer walk from EIP.
        ASSERT_FALSE(body.frames.empty());
        EXPECT_EQ(body.frames[0].address, reports[0].eip);
        if (c.fallback) {
            ASSERT_EQ(body.frames.size(), 1u);
            EXPECT_TRUE(body.frames[0].cut);
            ASSERT_GE(body.fallbackFrames.size(), 4u) << "the host's frames and the thread's start";
            EXPECT_EQ(body.fallbackFrames[0].address, reports[0].eip);
        } else {
            EXPECT_TRUE(body.frames[0].hasSymbol) << "IMAGEHLP's walk, whole";
            EXPECT_TRUE(body.fallbackFrames.empty());
        }
        ASSERT_FALSE(body.versions.empty());
        EXPECT_TRUE(body.versions[0].HasLine("    OriginalFilename: CrashHost.exe"));
        EXPECT_TRUE(body.scan.present);
    }
}

TEST(HostileCrash, AFaultInOneModulesVersionDataCutsThatBlockOnly) {
    const InjectedRun injected = RunInjectedCrashHost("fault-at-version:2", "VersionFault");
    ASSERT_TRUE(injected.run.finished);
    EXPECT_EQ(injected.run.exitCode, kCrashExitCode);
    std::vector<Report> reports;
    std::string error;
    ASSERT_TRUE(ReadReports(injected.log, &reports, &error)) << error;
    ASSERT_EQ(reports.size(), 1u);
    const ReportBody& body = reports[0].parsed;
    ASSERT_EQ(body.cuts.size(), 1u);
    EXPECT_EQ(body.cuts[0].section, "version data");
    // The modules in the order the walk met them; all of them have version data.
    std::vector<std::string> modules;
    for (const StackFrame& frame : body.frames) {
        if (std::find(modules.begin(), modules.end(), frame.filename) == modules.end())
            modules.push_back(frame.filename);
    }
    ASSERT_GE(modules.size(), 3u);
    std::vector<std::string> blocks;
    for (const VersionBlock& block : body.versions) blocks.push_back(block.path);
    modules.erase(modules.begin() + 1);
    EXPECT_EQ(blocks, modules) << "every block but the second's, each whole";
    // (The reader counts a cut line after a block's last line as that block's.)
    for (const VersionBlock& block : body.versions) {
        ASSERT_FALSE(block.lines.empty());
        EXPECT_EQ(block.lines.back().compare(0, 15, "    File Type: "), 0) << block.path;
    }
    EXPECT_TRUE(body.scan.present);
}

// A plain heap buffer overrun before the fault (CrashHost's heap-overrun), from copies of the
// host and the DLL in folders whose names have 12 lengths: what the overwrite hits shifts with
// the heap's layout, which the length of the host's path shifts, and system code that allocates
// or reads what lives on that heap (the loader's module list) can then fault in any section.
// Measured: the loader's name comparison (loading the manager library, IMAGEHLP) and
// RtlAllocateHeap (version data), or nothing. Whatever it hits, every run ends with the
// crash code and a whole report (each section that faulted ends in its cut line) whose call
// stack reaches main.
TEST(HostileCrash, AHeapOverrunGivesAReportWhateverTheOverwriteHits) {
    // main's return address in this host, from the report of a sound process: every scenario
    // is called from the same place in main.
    const Crash sound = RunScenario("write-av", "OverrunReference");
    ASSERT_EQ(sound.reports.size(), 1u);
    uint32_t inMain = 0;
    for (const StackFrame& frame : sound.reports[0].parsed.frames) {
        if (frame.hasSymbol && frame.symbol == "main") inMain = frame.address;
    }
    ASSERT_NE(inMain, 0u);

    constexpr size_t kLengths[] = {1, 2, 3, 5, 8, 13, 20, 32, 48, 72, 96, 128};
    std::string measured;
    size_t withCuts = 0;
    for (size_t length : kLengths) {
        SCOPED_TRACE(length);
        const std::string folder = std::string(length, 'h') + "\\";
        CreateDirectoryA((ProgramFolder() + folder).c_str(), nullptr);
        for (const char* file : {"CrashHost.exe", "ZKExHand.dll"}) {
            ASSERT_TRUE(CopyFileA((ProgramFolder() + file).c_str(), (ProgramFolder() + folder + file).c_str(),
                                  FALSE));
        }
        const Crash crash = RunScenario("heap-overrun", "Overrun", folder);
        ASSERT_TRUE(crash.run.finished);
        EXPECT_EQ(crash.run.exitCode, kCrashExitCode);
        ASSERT_EQ(crash.reports.size(), 1u);
        const ReportBody& body = crash.reports[0].parsed;
        EXPECT_FALSE(body.listing.empty());
        bool reachesMain = false;
        for (const auto* walk : {&body.frames, &body.fallbackFrames}) {
            for (const StackFrame& frame : *walk) reachesMain = reachesMain || frame.address == inMain;
        }
        EXPECT_TRUE(reachesMain);
        for (const CutLine& cut : body.cuts) {
            if (cut.section == "call stack") {
                EXPECT_FALSE(body.fallbackFrames.empty()) << "the walk again";
            }
        }
        measured += "\n  " + std::to_string(length) + ":";
        for (const CutLine& cut : body.cuts) measured += " " + cut.section;
        withCuts += body.cuts.empty() ? 0 : 1;
    }
    std::printf("heap overrun, the sections cut at each folder name length:%s\n", measured.c_str());
    EXPECT_GT(withCuts, 0u) << "no layout made a section fault: the overrun no longer tests the guard";
}

// A report that hangs inside a section, holding the loader lock as a thread inside LoadLibrary
// would: the watchdog started at installation ends the process with the crash code, once the
// budget it got at the crash entry (the log lock's bound and 30 s) has run out.
TEST(HostileCrash, AReportHangingWithTheLoaderLockHeldIsEndedByTheWatchdog) {
    const std::string app = "HungReport";
    const std::string log = ProgramFolder() + "injected\\" + app + ".ZKE";
    RemoveFile(log);
    // The head is written in 8 pieces, the listing in one, the call stack's headings in two:
    // the 12th piece, the first frame's line, hangs.
    ScopedEnvironment inject("ZKE_INJECT", "hang-after-writes:12");
    const DWORD start = GetTickCount();
    const HostRun run = RunHost("injected\\CrashHost.exe", "write-av " + app, 90000);
    const DWORD elapsed = GetTickCount() - start;
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, kCrashExitCode);
    constexpr DWORD kWatchdogMs = 60000;
    EXPECT_GE(elapsed, kWatchdogMs) << "the report did hang";
    EXPECT_LT(elapsed, kWatchdogMs + 15000) << "the watchdog ended it on time";
    const std::string text = ReadWholeFile(log);
    EXPECT_EQ(text.find("\r\n\r\n=========================\r\n"), 0u);
    EXPECT_NE(text.find("\r\nFlags="), std::string::npos);
    // What was written before the hang stays, and the watchdog's line, then the closing one, end it.
    const std::string tail = "\r\nCall stack:\r\nAddress   Frame\r\n" + std::string(kOutOfTimeLine) + "\r\n" +
                             kReportEndLine + "\r\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    std::vector<Report> reports;
    std::string error;
    ASSERT_TRUE(ReadReports(text, &reports, &error)) << error;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].cutShort);
    EXPECT_FALSE(reports[0].threadEnded);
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
    RemoveFile(log);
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

// Without IMAGEHLP the call stack follows the modules' unwind tables (the saved frame pointers
// where a module has none): the same frames of the host, named from its file's COFF symbol
// table, with exports, and the same closing sections.
TEST(FramePointerWalk, WalksTheHostsFramesWhenDebugHelpIsMissing) {
    const InjectedRun injected = RunInjectedCrashHost("refuse:debughelp", "FramePointers");
    ASSERT_TRUE(injected.run.finished);
    EXPECT_EQ(injected.run.exitCode, kCrashExitCode);
    std::vector<Report> reports;
    std::string error;
    ASSERT_TRUE(ReadReports(injected.log, &reports, &error)) << error;
    ASSERT_EQ(reports.size(), 1u);
    const ReportBody& body = reports[0].parsed;
    // The host's frames up to main, then the system's thread start-up in kernel32 and ntdll.
    ASSERT_GE(body.frames.size(), 4u);
    EXPECT_EQ(body.frames[0].address, reports[0].eip);
    // WriteViolation keeps no frame of its own: its unwind table puts its frame (the CFA) just
    // above the return address at esp.
    EXPECT_EQ(body.frames[0].frame, reports[0].esp + 4);
    bool kernel32 = false;
    EXPECT_NE(body.frames[0].symbol.find("WriteViolation"), std::string::npos) << body.frames[0].symbol;
    for (size_t i = 0; i < body.frames.size(); ++i) {
        if (EndsWithNoCase(body.frames[i].filename, "\\CrashHost.exe")) {
            EXPECT_TRUE(body.frames[i].hasSymbol) << "the host's frames are named from its symbol table";
        }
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
