#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"
#include "zke/RunZke.h"

using namespace zkexhand;

namespace {

struct Death {
    HostRun run;
    std::string log;
    std::vector<Report> reports;
};

// host: a program's name without ".exe", in ProgramFolder() or a folder under it
// ("rebuilt\\CauseHost"); its log lands beside it.
Death RunCauseHost(const std::string& host, const std::string& scenario, DWORD timeoutMs = kHostLimitMs) {
    const size_t slash = host.rfind('\\');
    const std::string folder = slash == std::string::npos ? "" : host.substr(0, slash + 1);
    const std::string app = "Cause-" + host.substr(folder.size()) + "-" + scenario;
    RemoveLog(folder + app);
    Death death;
    death.run = RunHost(host + ".exe", scenario + " " + app, timeoutMs);
    death.log = ReadWholeFile(LogPathOf(folder + app));
    std::string error;
    EXPECT_TRUE(ReadReports(death.log, &death.reports, &error)) << error;
    return death;
}

std::string Hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", value);
    return text;
}

// The two builds of the host: g++ -O2 with symbols, and stripped.
struct Host {
    const char* exe;
    bool symbols;
};
constexpr Host kHosts[] = {{"CauseHost", true}, {"CauseHostStripped", false}};

constexpr uint32_t kFatalAppExit = 0x40000015;
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kInvalidParameter = 0xC0000417;
constexpr uint32_t kCxxException = 0xE06D7363;
constexpr uint32_t kHeapCorruption = 0xC0000374;

// Expected cause lines as written, with three forms that stand for a place:
//   "thrown at <function>"            the throw's return address, in the host, named there
//                                      when the host has symbols (no name: "thrown at")
//   "the code at {eip} ... from <function>"   likewise for the call into no module
//   "{eip}" inside a line              the report's EIP in %08X
struct CauseCase {
    const char* scenario;
    uint32_t code;
    const char* firstFrame;  // the function the walk starts in, with symbols ("": not checked)
    std::vector<std::string> lines;
    std::vector<std::string> callers = {};  // functions among the later frames, in order, with symbols
};

const char kCalledFrom[] = "; called from ";

// The line of a type's name cut to its 502 first characters.
std::string CutTypeLine(const std::string& name) {
    return "C++ exception: " + name.substr(0, 502) + "... (cut)";
}

const std::vector<CauseCase>& CauseCases() {
    static const std::vector<CauseCase> cases = {
        {"order",
         kFatalAppExit,
         "",
         {"abort() was called", "C++ exception: (anonymous namespace)::order_error",
          "what(): order total over limit: 15", "thrown at ThrowOrder"}},
        {"vector-at",
         kFatalAppExit,
         "",
         {"abort() was called", "C++ exception: std::out_of_range",
          "what(): vector::_M_range_check: __n (which is 5) >= this->size() (which is 3)", "thrown at"}},
        {"throw-int", kFatalAppExit, "", {"abort() was called", "C++ exception: int", "thrown at ThrowInt"}},
        // The C++ runtime's terminate path from inside the unwinder: the rebuilt registers
        // stand on a real frame, and the walk goes through the unwinder to the throw.
        {"dtor-throw",
         kFatalAppExit,
         "",
         {"abort() was called", "C++ exception: (anonymous namespace)::second_error",
          "what(): thrown while unwinding", "thrown at ThrowWhileUnwinding"},
         {"ThrowWhileUnwinding", "main"}},
        {"noexcept-throw",
         kFatalAppExit,
         "",
         {"abort() was called", "C++ exception: (anonymous namespace)::order_error",
          "what(): order total over limit: 15", "thrown at ThrowOrder"},
         {"ThrowOrder", "main"}},
        {"long-type-name",
         kFatalAppExit,
         "",
         {"abort() was called",
          CutTypeLine("(anonymous namespace)::" +
                      [] {
                          std::string name;
                          for (int i = 0; i < 1000; ++i) name += "ab";
                          return name;
                      }()),
          "what(): long named", "thrown at ThrowLongNamed"},
         {"main"}},
        {"garbage-vtable",
         kFatalAppExit,
         "",
         {"abort() was called", "C++ exception: (anonymous namespace)::tracked_error",
          "thrown at ThrowTracked"}},
        {"assert",
         kFatalAppExit,
         "FailAssertion",
         {"abort() was called", "assertion failed: g_value == 1 (CauseHost.cpp:501)"}},
        {"wassert",
         kFatalAppExit,
         "FailWideAssertion",
         {"abort() was called", "assertion failed: g_value == 1 (CauseHost.cpp:504)"}},
        {"read-av", kAccessViolation, "ReadFault", {"read of address 00000010"}},
        {"write-av", kAccessViolation, "WriteFault", {"write of address 00000020"}},
        // Code in no module: the walk starts at its caller.
        {"call-null",
         kAccessViolation,
         "CallNull",
         {"execution of address 00000000",
          "the code at {eip} is in no module: a call through a bad pointer; called from CallNull"},
         {"main"}},
        {"jump-data",
         kAccessViolation,
         "JumpIntoData",
         {"execution of address {eip}",
          "the code at {eip} is in no module: a call through a bad pointer; called from JumpIntoData"},
         {"main"}},
        {"code-in-no-module",
         kAccessViolation,
         "RunMadeCode",
         {"read of address 00000000",
          "the code at {eip} is in no module: code that no loaded module holds; called from RunMadeCode"},
         {"main"}},
        // Nothing at ESP says where these came from: the frame chain from EBP does.
        {"return-to-zero",
         kAccessViolation,
         "ReturnToZeroFromInner",
         {"execution of address 00000000",
          "the code at 00000000 is in no module: a jump or return to a bad address"},
         {"main"}},
        {"jump-to-bad-address",
         kAccessViolation,
         "JumpAwayFromInner",
         {"execution of address 00000010",
          "the code at 00000010 is in no module: a jump or return to a bad address"},
         {"main"}},
        {"invalid-parameter",
         kInvalidParameter,
         "InvalidParameterWithInfo",
         {"invalid parameter: buffer != nullptr in strcpy_s (string.cpp:42)"}},
        {"invalid-parameter-noinfo",
         kInvalidParameter,
         "InvalidParameterNoInfo",
         {"invalid parameter passed to the C runtime"}},
        {"pure-call", kFatalAppExit, "CallPure", {"pure virtual function call"}},
        {"msvc-what",
         kCxxException,
         "",
         {"C++ exception: class order_error", "what(): order total over limit: 15", "thrown at MsvcThrow"}},
        {"msvc-long-type-name",
         kCxxException,
         "",
         {CutTypeLine("class " + std::string(2000, 'L')), "what(): order total over limit: 15",
          "thrown at MsvcThrow"}},
    };
    return cases;
}

// Hostile objects and inputs: each loses its own line at most, never the report.
const std::vector<CauseCase>& HostileCases() {
    static const std::vector<CauseCase> cases = {
        {"wild-type-name", kFatalAppExit, "", {"abort() was called"}},
        // The name runs into an unmapped page after 100 characters.
        {"unterminated-type-name",
         kFatalAppExit,
         "",
         {"abort() was called", "C++ exception: " + std::string(100, 'Q') + "... (cut)"}},
        {"what-faults",
         kFatalAppExit,
         "",
         {"abort() was called", "C++ exception: (anonymous namespace)::hostile_error",
          "thrown at ThrowHostile"}},
        {"what-wild",
         kFatalAppExit,
         "",
         {"abort() was called", "C++ exception: (anonymous namespace)::hostile_error",
          "thrown at ThrowHostile"}},
        // The text runs into an unmapped page after 100 characters.
        {"what-unterminated",
         kFatalAppExit,
         "",
         {"abort() was called", "C++ exception: (anonymous namespace)::hostile_error",
          "what(): " + std::string(100, 'U'), "thrown at ThrowHostile"}},
        // 10 KiB of message: 256 characters of it.
        {"assert-long",
         kFatalAppExit,
         "FailLongAssertion",
         {"abort() was called", "assertion failed: " + std::string(256, 'M') + " (CauseHost.cpp:509)"}},
    };
    return cases;
}

std::string WithEip(std::string text, uint32_t eip) {
    for (size_t at = text.find("{eip}"); at != std::string::npos; at = text.find("{eip}"))
        text.replace(at, 5, Hex8(eip));
    return text;
}

// A place line's tail "<module>  <function>+0x<hex>" (or "<module>" alone) against the host
// and, with symbols, the function.
void ExpectPlace(const std::string& tail, const Host& host, const std::string& function) {
    const std::string module = std::string("\\") + host.exe + ".exe";
    if (host.symbols && !function.empty()) {
        const std::string named = module + "  " + function + "+0x";
        EXPECT_NE(tail.find(named), std::string::npos) << tail;
    } else {
        EXPECT_TRUE(EndsWithNoCase(tail, module)) << tail;
    }
}

void CheckCauseLines(const Report& report, const CauseCase& c, const Host& host) {
    const std::vector<std::string>& got = report.parsed.causeLines;
    ASSERT_EQ(got.size(), c.lines.size()) << (got.empty() ? std::string("(none)") : got.back());
    for (size_t i = 0; i < c.lines.size(); ++i) {
        const std::string expected = WithEip(c.lines[i], report.eip);
        const size_t noModule = expected.find(kCalledFrom);
        if (expected.rfind("thrown at", 0) == 0) {
            ASSERT_TRUE(report.parsed.hasThrownAt) << got[i];
            const ScanLine& at = report.parsed.thrownAt;
            const std::string function = expected.size() > 10 ? expected.substr(10) : "";
            EXPECT_TRUE(EndsWithNoCase(at.module, std::string("\\") + host.exe + ".exe")) << at.module;
            if (host.symbols && !function.empty()) {
                EXPECT_EQ(at.name, function);
            }
            if (!host.symbols) {
                EXPECT_FALSE(at.hasName) << "a stripped host has no names";
            }
        } else if (noModule != std::string::npos) {
            const size_t head = noModule + sizeof(kCalledFrom) - 1;
            ASSERT_EQ(got[i].compare(0, head, expected, 0, head), 0) << got[i];
            // The rest: "%08X  %04X:%08X  <module>  <function>+0x<hex>".
            ExpectPlace(got[i].substr(head), host, expected.substr(head));
        } else {
            EXPECT_EQ(got[i], expected);
        }
    }
}

void CheckCaseOnHost(const CauseCase& c, const Host& host) {
    SCOPED_TRACE(std::string(host.exe) + " " + c.scenario);
    const Death death = RunCauseHost(host.exe, c.scenario);
    ASSERT_TRUE(death.run.finished);
    EXPECT_EQ(death.run.exitCode, kCrashExitCode);
    ASSERT_EQ(death.reports.size(), 1u);
    const Report& report = death.reports[0];
    EXPECT_TRUE(report.parsed.cuts.empty());
    EXPECT_TRUE(report.parsed.scan.present) << "the report is complete";
    if (report.hasSummary) {
        EXPECT_EQ(report.summary.code, c.code);
    }
    if (c.firstFrame[0] != '\0') {
        ASSERT_FALSE(report.parsed.frames.empty());
        EXPECT_TRUE(EndsWithNoCase(report.parsed.frames[0].filename, std::string("\\") + host.exe + ".exe"))
            << report.parsed.frames[0].filename;
        if (host.symbols) {
            EXPECT_EQ(report.parsed.frames[0].symbol, c.firstFrame);
        }
    }
    if (c.code == kFatalAppExit || !c.callers.empty()) {
        // A report made at the runtime's call stands on registers rebuilt for its caller:
        // EBP is a frame on the stack above ESP, and the walk has frames from there.
        EXPECT_GT(report.ebp, report.esp);
        EXPECT_LT(report.ebp - report.esp, 0x100000u);
        EXPECT_FALSE(report.parsed.frames.empty());
    }
    if (host.symbols && !c.callers.empty()) {
        size_t next = 1;
        for (const std::string& caller : c.callers) {
            while (next < report.parsed.frames.size() && report.parsed.frames[next].symbol != caller) ++next;
            EXPECT_LT(next, report.parsed.frames.size()) << caller << " among the frames, in order";
            ++next;
        }
    }
    ASSERT_TRUE(report.parsed.hasCause);
    CheckCauseLines(report, c, host);
}

}  // namespace

TEST(CauseE2e, NamesWhyTheProcessDied) {
    for (const Host& host : kHosts) {
        for (const CauseCase& c : CauseCases()) CheckCaseOnHost(c, host);
    }
}

TEST(CauseE2e, HostileObjectsLoseTheirOwnLineOnly) {
    for (const CauseCase& c : HostileCases()) CheckCaseOnHost(c, kHosts[1]);
}

// A what() that ends the process itself: through abort, or by throwing past its noexcept.
// The process ends with the crash code and keeps the report up to the Cause section.
TEST(CauseE2e, WhatThatEndsTheProcessKeepsWhatWasWritten) {
    for (const char* scenario : {"what-aborts", "what-throws"}) {
        SCOPED_TRACE(scenario);
        const Death death = RunCauseHost("CauseHostStripped", scenario);
        ASSERT_TRUE(death.run.finished);
        EXPECT_EQ(death.run.exitCode, kCrashExitCode);
        ASSERT_EQ(death.reports.size(), 1u);
        const Report& report = death.reports[0];
        EXPECT_EQ(report.summary.code, kFatalAppExit);
        EXPECT_FALSE(report.parsed.versions.empty()) << "the sections before the Cause stay";
        EXPECT_FALSE(report.parsed.hasCause);
        EXPECT_FALSE(report.parsed.scan.present);
    }
}

// Nothing but the watchdog can end a what() that never returns; it does, with the crash code.
TEST(CauseE2e, WhatThatHangsIsEndedByTheWatchdog) {
    const Death death = RunCauseHost("CauseHostStripped", "what-hangs", 120000);
    ASSERT_TRUE(death.run.finished);
    EXPECT_EQ(death.run.exitCode, kCrashExitCode);
    ASSERT_EQ(death.reports.size(), 1u);
    EXPECT_FALSE(death.reports[0].parsed.versions.empty());
    EXPECT_FALSE(death.reports[0].parsed.scan.present);
}

TEST(CauseE2e, RemovalPutsBackEveryRuntimeHandler) {
    const Death death = RunCauseHost("CauseHostStripped", "removed");
    ASSERT_TRUE(death.run.finished);
    EXPECT_EQ(death.run.exitCode, 43u) << "44: a handler was not replaced; 45: one was not put back";
    EXPECT_TRUE(death.reports.empty());
}

// Two different throws, two runs of each, and the first once more from a rebuilt host, all in
// one log: with symbols the rebuild (a host of the same name) joins its group (three and two); stripped, the
// two throws are still two groups, though every uncaught exception shares the frames up to abort.
TEST(CauseE2e, BucketsGroupUncaughtExceptionsByTypeAndThrow) {
    struct Run {
        const char* host;
        const char* scenario;
    };
    struct Grouping {
        std::vector<Run> runs;
        std::vector<std::string> counts;  // each group's count, largest first
    };
    const Grouping groupings[] = {
        {{{"CauseHost", "order"},
          {"CauseHost", "throw-int"},
          {"CauseHost", "order"},
          {"CauseHost", "throw-int"},
          {"rebuilt\\CauseHost", "order"}},
         {"3", "2"}},
        {{{"CauseHostStripped", "order"},
          {"CauseHostStripped", "throw-int"},
          {"CauseHostStripped", "order"},
          {"CauseHostStripped", "throw-int"}},
         {"2", "2"}},
    };
    for (const Grouping& g : groupings) {
        SCOPED_TRACE(g.runs[0].host);
        std::string log;
        uint32_t rebuiltThrow = 0, firstThrow = 0;
        for (const Run& run : g.runs) {
            const Death death = RunCauseHost(run.host, run.scenario);
            ASSERT_EQ(death.reports.size(), 1u);
            ASSERT_TRUE(death.reports[0].parsed.hasThrownAt);
            const uint32_t at = death.reports[0].parsed.thrownAt.offset;
            if (std::string(run.host) == "rebuilt\\CauseHost") rebuiltThrow = at;
            if (firstThrow == 0) firstThrow = at;
            log += death.log;
        }
        if (rebuiltThrow != 0) {
            EXPECT_NE(rebuiltThrow, firstThrow) << "the rebuild throws from another address";
        }
        const std::string path = LogPathOf("Cause-buckets");
        WriteWholeFile(path, log);
        std::string out, err;
        const int status = RunZke(
            {"buckets", path}, [&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; });
        EXPECT_EQ(status, 0) << err;
        std::vector<std::string> counts;
        for (size_t at = 0; at < out.size();) {
            const size_t end = out.find('\n', at);
            counts.push_back(out.substr(at, out.find(' ', at) - at));
            at = end == std::string::npos ? out.size() : end + 1;
        }
        EXPECT_EQ(counts, g.counts) << out;
    }
}
