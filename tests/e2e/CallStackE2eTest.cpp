/*
 * These tests start a host program that crashes on purpose, read the report it leaves in its log,
 * and check the call stack and the module version blocks in it. RunScenario does the shared part:
 * it gives each scenario its own log, runs the host and hands back the parsed report, and a test
 * goes on only if that succeeded. The tests then check which module and function each frame names
 * and in what order. They cover a deep call chain, a fault in a DLL, a callback from a system DLL,
 * an instruction pointer in unmapped memory and damaged frame registers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

// Runs one ReportHost scenario and reads its single report, head and body, strictly.
bool RunScenario(const std::string& scenario, Report* crash) {
    const std::string app = "Stack-" + scenario;
    // A log left by an earlier run under the same name, such as "Stack-deep", could otherwise be
    // read as the result of this one.
    RemoveLog(app);
    const HostRun run = RunHost("ReportHost.exe", scenario + " " + app);
    // These are EXPECT and not ASSERT because GoogleTest's ASSERT macros return without a value,
    // which a function returning bool does not allow. The log is therefore still read after a bad
    // exit code, which can add a second, more telling failure.
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, kCrashExitCode);
    std::vector<Report> reports;
    std::string error;
    const std::string log = ReadWholeFile(LogPathOf(app));
    if (!ReadReports(log, &reports, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    // One report that reaches its end: a fault inside the reporter would have cut it short.
    EXPECT_EQ(reports.size(), 1u);
    // EXPECT_EQ records the failure but does not stop, so this guards the access to the first
    // element. On false the caller's report stays as it was.
    if (reports.size() != 1) return false;
    *crash = reports[0];
    return true;
}

// The indexes of the frames whose nearest symbol is name, in order.
std::vector<size_t> FramesWithSymbol(const ReportBody& body, const std::string& name) {
    std::vector<size_t> found;
    for (size_t i = 0; i < body.frames.size(); ++i) {
        if (body.frames[i].hasSymbol && body.frames[i].symbol == name) found.push_back(i);
    }
    return found;
}

}  // namespace

TEST(CallStackE2e, FaultFiveCallsDeepShowsEveryFrameInOrder) {
    Report crash;
    ASSERT_TRUE(RunScenario("deep", &crash));
    const ReportBody& body = crash.parsed;
    ASSERT_FALSE(body.frames.empty());
    EXPECT_EQ(body.frames[0].address, crash.eip);
    // Level5 keeps no frame of its own: its unwind table puts its frame (the CFA) just above
    // the return address at esp, whatever ebp holds.
    EXPECT_EQ(body.frames[0].frame, crash.esp + 4);
    // Index of the frame matched in the step before. Level5 has no predecessor to compare with; if
    // it is found at 0, Level4 must be at 1 and so on up to main at 5.
    size_t previous = 0;
    // IMAGEHLP names the host's functions from their DWARF 4 information.
    const char* const kChain[] = {"Level5", "Level4", "Level3", "Level2", "Level1", "main"};
    for (size_t level = 0; level < std::size(kChain); ++level) {
        SCOPED_TRACE(kChain[level]);
        const std::vector<size_t> at = FramesWithSymbol(body, kChain[level]);
        // Exactly one match is required: a missing function would make at[0] invalid, and a
        // repeated one would mean the walk wrote the same call twice.
        ASSERT_EQ(at.size(), 1u);
        if (level > 0) {
            EXPECT_EQ(at[0], previous + 1) << "callers follow one another";
        }
        previous = at[0];
        EXPECT_TRUE(EndsWithNoCase(body.frames[at[0]].filename, "\\ReportHost.exe"));
    }
    // The system's frames beyond main carry their modules' nearest exports.
    bool systemExport = false;
    for (const StackFrame& frame : body.frames) {
        if (EndsWithNoCase(frame.filename, "\\kernel32.dll") ||
            EndsWithNoCase(frame.filename, "\\ntdll.dll")) {
            // One named export in either DLL is enough; a later frame without one does not clear
            // the flag.
            systemExport = systemExport || frame.hasExport;
        }
    }
    EXPECT_TRUE(systemExport);
    // Each frame's dump ends below the next frame's address.
    for (size_t i = 1; i < body.frames.size(); ++i) {
        // Only pairs whose frame addresses rise are compared, and a frame without dump lines has
        // nothing to compare.
        if (body.frames[i].frame <= body.frames[i - 1].frame || body.frames[i - 1].dump.empty()) continue;
        const std::string& last = body.frames[i - 1].dump.back();
        // The address is the eight hex digits after the first six characters of the dump line, so
        // "0061FE00" there is read as 0x0061FE00. Both sides of the comparison belong to frame i -
        // 1.
        EXPECT_LT(std::stoul(last.substr(6, 8), nullptr, 16), body.frames[i - 1].frame) << i;
    }
}

TEST(CallStackE2e, FaultInOurOwnDllListsBothModulesWithTheirVersions) {
    Report crash;
    ASSERT_TRUE(RunScenario("fixture-dll", &crash));
    const ReportBody& body = crash.parsed;
    ASSERT_GE(body.frames.size(), 2u);
    EXPECT_TRUE(EndsWithNoCase(body.frames[0].filename, "\\ReportFixture.dll"));
    bool exportLine = false;
    for (const StackFrame& frame : body.frames) {
        if (EndsWithNoCase(frame.filename, "\\ReportFixture.dll") && frame.hasExport) {
            exportLine = exportLine || frame.exportName == "FixtureFault";
        }
    }
    EXPECT_TRUE(exportLine) << "the fixture's frames name its export";
    ASSERT_GE(body.versions.size(), 2u);
    // The fixed indexes check the order too: the block of the faulting DLL comes before that of
    // the program that called it.
    const VersionBlock& fixture = body.versions[0];
    const VersionBlock& host = body.versions[1];
    EXPECT_TRUE(EndsWithNoCase(fixture.path, "\\ReportFixture.dll")) << fixture.path;
    EXPECT_TRUE(EndsWithNoCase(host.path, "\\ReportHost.exe")) << host.path;
    for (const char* line :
         {"    CompanyName: ZK Test Fixtures", "    FileDescription: Crash report fixture DLL",
          "    FileVersion: 1.2.3.4", "    ProductName: ZKExHand tests", "    File Version 1.2.3.4",
          "    Product Version 1.2.0.0", "    Debug Info: No", "    Pre-release build: Yes",
          "    Destination OS: Win32 API running on Windows NT", "    File Type: DLL"}) {
        // The fixture's lines are looked up one by one, so the block may hold others as well. The
        // host's list below is compared whole, so an extra, missing or moved line fails.
        EXPECT_TRUE(fixture.HasLine(line)) << line;
    }
    EXPECT_EQ(host.lines,
              (std::vector<std::string>{
                  "    CompanyName: ZK Test Hosts", "    OriginalFilename: ReportHost.exe",
                  "    File Version 5.6.7.8", "    Product Version 5.6.0.0",
                  "    Destination OS: Win32 API running on Windows NT", "    File Type: Application"}));
}

TEST(CallStackE2e, FaultInACallbackShowsTheSystemDllsFrames) {
    Report crash;
    ASSERT_TRUE(RunScenario("qsort", &crash));
    const ReportBody& body = crash.parsed;
    ASSERT_FALSE(body.frames.empty());
    EXPECT_TRUE(EndsWithNoCase(body.frames[0].filename, "\\ReportHost.exe"));
    bool msvcrtFrame = false;
    // Frame 0 is already in the host, so a host frame counts only once an msvcrt frame has been
    // seen. For host, msvcrt, host, the second frame sets msvcrtFrame and the third sets this
    // flag.
    bool hostAfterMsvcrt = false;
    for (const StackFrame& frame : body.frames) {
        if (EndsWithNoCase(frame.filename, "\\msvcrt.dll")) {
            msvcrtFrame = true;
            EXPECT_TRUE(frame.hasExport) << "msvcrt's frames carry its nearest export";
        } else if (msvcrtFrame && EndsWithNoCase(frame.filename, "\\ReportHost.exe")) {
            hostAfterMsvcrt = true;
        }
    }
    EXPECT_TRUE(msvcrtFrame);
    EXPECT_TRUE(hostAfterMsvcrt) << "the caller of qsort follows its frames";
    bool msvcrtVersion = false;
    for (const VersionBlock& block : body.versions)
        msvcrtVersion = msvcrtVersion || EndsWithNoCase(block.path, "\\msvcrt.dll");
    EXPECT_TRUE(msvcrtVersion);
}

// The code at EIP lies in no module: the walk starts at the call that went there.
TEST(CallStackE2e, EipInUnmappedMemoryGivesTheFailureLineAndFramesFromTheCaller) {
    Report crash;
    ASSERT_TRUE(RunScenario("eip-unmapped", &crash));
    EXPECT_EQ(crash.eip, 0x10u);
    // The listing must hold just the one failed entry, at the same address as EIP.
    ASSERT_EQ(crash.parsed.listing.size(), 1u);
    EXPECT_TRUE(crash.parsed.listing[0].failed);
    EXPECT_EQ(crash.parsed.listing[0].address, 0x10u);
    ASSERT_FALSE(crash.parsed.frames.empty());
    // Frame 0 is the calling function here, whereas in the deep scenario it is the faulting
    // address itself.
    EXPECT_EQ(crash.parsed.frames[0].symbol, "JumpToUnmapped");
    EXPECT_FALSE(FramesWithSymbol(crash.parsed, "main").empty());
    EXPECT_FALSE(crash.parsed.versions.empty());
}

TEST(CallStackE2e, DamagedFrameRegistersStillGiveACompleteReport) {
    struct Case {
        const char* scenario;
        bool frames;  // whether the walk writes the faulting frame
    };
    // StackWalk hands back the zero frame address it was given, which ends the walk at once.
    const Case kCases[] = {{"zero-ebp", false}, {"garbage-ebp", true}, {"esp-top", true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.scenario);
        Report crash;
        // RunScenario has already recorded the failure, so the loop moves on and the remaining
        // cases still run.
        if (!RunScenario(c.scenario, &crash)) continue;
        if (!c.frames) {
            EXPECT_TRUE(crash.parsed.frames.empty());
            // A walk without frames is expected to leave no version blocks either, yet the report
            // must still be readable to its end.
            EXPECT_TRUE(crash.parsed.versions.empty());
            continue;
        }
        ASSERT_FALSE(crash.parsed.frames.empty());
        EXPECT_EQ(crash.parsed.frames[0].address, crash.eip);
        EXPECT_TRUE(EndsWithNoCase(crash.parsed.frames[0].filename, "\\ReportHost.exe"));
        ASSERT_FALSE(crash.parsed.versions.empty());
        EXPECT_TRUE(EndsWithNoCase(crash.parsed.versions[0].path, "\\ReportHost.exe"));
    }
}
