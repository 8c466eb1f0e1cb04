#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

// Runs one ScanHost scenario from folder ("" or "injected\\") and reads its one report.
bool RunScan(const std::string& folder, const std::string& scenario, Report* crash) {
    const std::string app = "Scan-" + scenario;
    const std::string log = ProgramFolder() + folder + app + ".ZKE";
    DeleteFileA(log.c_str());
    const HostRun run = RunHost(folder + "ScanHost.exe", scenario + " " + app);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, kCrashExitCode);
    std::vector<Report> reports;
    std::string error;
    if (!ReadReports(ReadWholeFile(log), &reports, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    EXPECT_EQ(reports.size(), 1u);
    if (reports.size() != 1) return false;
    *crash = reports[0];
    EXPECT_TRUE(crash->parsed.scan.present);
    EXPECT_TRUE(crash->parsed.cuts.empty());
    return crash->parsed.scan.present;
}

// The values the host wrote to <app>.addresses before it faulted.
std::vector<uint32_t> RecordedAddresses(const std::string& scenario) {
    const std::string text = ReadWholeFile(ProgramFolder() + "Scan-" + scenario + ".addresses");
    unsigned first = 0, second = 0;
    if (std::sscanf(text.c_str(), "%x %x", &first, &second) != 2) ADD_FAILURE() << "no addresses recorded";
    return {first, second};
}

// The names of the scan's lines in the host, in stack order.
std::vector<std::string> HostNames(const StackScan& scan) {
    std::vector<std::string> names;
    for (const ScanLine& line : scan.lines) {
        if (EndsWithNoCase(line.module, "\\ScanHost.exe")) names.push_back(line.hasName ? line.name : "?");
    }
    return names;
}

// Whether wanted appear in names in this order (other names may stand between them).
bool InOrder(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
    size_t at = 0;
    for (const std::string& name : names) {
        if (at < wanted.size() && name == wanted[at]) ++at;
    }
    return at == wanted.size();
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += name + " ";
    return text;
}

// The call stack section as it stands in the report: from its heading to the version data.
std::string CallStackText(const Report& crash) {
    const size_t from = crash.text.find("\r\nCall stack:\r\n");
    const size_t to = crash.text.find("\r\nFile Version Data:\r\n");
    return from == std::string::npos || to == std::string::npos ? "" : crash.text.substr(from, to - from);
}

struct ScanCase {
    const char* scenario;
    // The host's return addresses that must stand in the scan, in this order; the first of
    // them the first host line of all.
    std::vector<std::string> chain;
};

const ScanCase kCases[] = {
    {"null-call", {"NullCall3", "NullCall2", "NullCall1", "main"}},
    {"leaf", {"LeafCaller2", "LeafCaller1", "main"}},
    {"callback", {"CallbackCaller2", "CallbackCaller1", "main"}},
    {"noreturn", {"CallFatalLast", "NoReturnCaller1", "main"}},
};

}  // namespace

TEST(StackScanE2e, FindsTheReturnAddressesThatTheWalkMisses) {
    for (const ScanCase& c : kCases) {
        SCOPED_TRACE(c.scenario);
        Report crash;
        if (!RunScan("", c.scenario, &crash)) continue;
        const std::vector<std::string> names = HostNames(crash.parsed.scan);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names[0], c.chain[0]) << Joined(names);
        EXPECT_TRUE(InOrder(names, c.chain)) << Joined(names);
        for (const ScanLine& line : crash.parsed.scan.lines) {
            EXPECT_TRUE(line.stackAddress >= crash.esp) << std::hex << line.stackAddress;
        }
    }
}

// A call through a null pointer: no summary, and the walk starts at the call.
TEST(StackScanE2e, NullFunctionPointerLeavesTheSummaryEmptyAndWalksFromTheCall) {
    Report crash;
    ASSERT_TRUE(RunScan("", "null-call", &crash));
    EXPECT_FALSE(crash.hasSummary);
    EXPECT_EQ(crash.eip, 0u);
    std::vector<std::string> names;
    for (const StackFrame& frame : crash.parsed.frames) names.push_back(frame.symbol);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "NullCall3") << Joined(names);
    EXPECT_TRUE(InOrder(names, {"NullCall3", "NullCall2", "NullCall1", "main"})) << Joined(names);
    EXPECT_FALSE(crash.parsed.versions.empty());
}

TEST(StackScanE2e, CallbackUnderAStrippedOptimisedDllLeadsBackToTheHost) {
    Report crash;
    ASSERT_TRUE(RunScan("", "callback", &crash));
    // The DLL's own frames are there too, each after a call, before the host's.
    size_t lastDll = 0, firstCaller = 0;
    for (size_t i = 0; i < crash.parsed.scan.lines.size(); ++i) {
        const ScanLine& line = crash.parsed.scan.lines[i];
        if (EndsWithNoCase(line.module, "\\ScanFixture.dll")) lastDll = i + 1;
        if (firstCaller == 0 && line.hasName && line.name == "CallbackCaller2") firstCaller = i + 1;
    }
    EXPECT_GE(lastDll, 1u);
    EXPECT_GT(firstCaller, lastDll);
}

TEST(StackScanE2e, ACallThatEndsItsFunctionIsNamedAfterThatFunction) {
    Report crash;
    ASSERT_TRUE(RunScan("", "noreturn", &crash));
    // The return address is the first byte of the next function, which the host recorded.
    const uint32_t next = RecordedAddresses("noreturn")[0];
    bool scanned = false;
    for (const ScanLine& line : crash.parsed.scan.lines) {
        if (line.value != next) continue;
        scanned = true;
        EXPECT_EQ(line.name, "CallFatalLast");
    }
    EXPECT_TRUE(scanned);
    bool walked = false;
    for (size_t i = 1; i < crash.parsed.frames.size(); ++i) {
        const StackFrame& frame = crash.parsed.frames[i];
        if (frame.address != next) continue;
        walked = true;
        EXPECT_EQ(frame.symbol, "CallFatalLast");
    }
    EXPECT_TRUE(walked);
}

TEST(StackScanE2e, CodePointersThatNoCallEndsAtAreNotListed) {
    Report crash;
    ASSERT_TRUE(RunScan("", "decoys", &crash));
    const std::vector<uint32_t> decoys = RecordedAddresses("decoys");
    ASSERT_FALSE(crash.parsed.frames.empty());
    for (uint32_t decoy : decoys) {
        SCOPED_TRACE(testing::Message() << std::hex << decoy);
        // The words are on the stack the scan reads: in the faulting frame's dump.
        char bytes[16];
        std::snprintf(bytes, sizeof(bytes), "%02X %02X %02X %02X", decoy & 0xFF, (decoy >> 8) & 0xFF,
                      (decoy >> 16) & 0xFF, decoy >> 24);
        bool dumped = false;
        for (const std::string& line : crash.parsed.frames[0].dump)
            dumped = dumped || line.find(bytes) != std::string::npos;
        EXPECT_TRUE(dumped);
        for (const ScanLine& line : crash.parsed.scan.lines) EXPECT_NE(line.value, decoy);
    }
}

TEST(StackScanE2e, StackOverflowIsBoundedFoldedAndReachesMain) {
    Report crash;
    ASSERT_TRUE(RunScan("", "recursion", &crash));
    const StackScan& scan = crash.parsed.scan;
    EXPECT_LE(scan.lines.size(), 2u * 256u);
    bool folded = false, skipped = false;
    for (const ScanLine& line : scan.lines) {
        folded = folded || (line.name == "Recurse" && line.repeatLines == 1 && line.repeatTimes > 10000);
        skipped = skipped || line.skippedBefore > 0;
    }
    EXPECT_TRUE(folded);
    EXPECT_TRUE(skipped);
    EXPECT_TRUE(InOrder(HostNames(scan), {"Recurse", "main"})) << Joined(HostNames(scan));
    // The walk folds the recursion into one block and goes on to main.
    EXPECT_LT(crash.parsed.frames.size(), 256u);
    uint32_t foldedFrames = 0;
    std::vector<std::string> walked;
    for (const StackFrame& frame : crash.parsed.frames) {
        foldedFrames += frame.repeatsAfter;
        walked.push_back(frame.symbol);
    }
    EXPECT_GT(foldedFrames, 10000u);
    EXPECT_TRUE(InOrder(walked, {"Recurse", "main"})) << Joined(walked);
}

TEST(StackScanE2e, DeferredSymbolLoadsLeaveTheCallStackAsItWas) {
    // The test build of the DLL, once as it is (a module's symbols load when the walk first
    // meets it) and once refused SymSetOptions: symbols then load for every module at
    // SymInitialize.
    for (const ScanCase& c : kCases) {
        SCOPED_TRACE(c.scenario);
        Report deferred, eager;
        {
            // A setting that refuses nothing, of the same length: the hosts' heaps, whose
            // pointers the stack dumps show, are then laid out alike.
            ScopedEnvironment same("ZKE_INJECT", "refuse:symsetoptionz");
            ASSERT_TRUE(RunScan("injected\\", c.scenario, &deferred));
        }
        {
            ScopedEnvironment refuse("ZKE_INJECT", "refuse:symsetoptions");
            ASSERT_TRUE(RunScan("injected\\", c.scenario, &eager));
        }
        EXPECT_FALSE(CallStackText(deferred).empty());
        EXPECT_EQ(CallStackText(deferred), CallStackText(eager));
    }
}
