/*
 * Runs a host program that dies by abort or by an uncaught C++ exception, then parses the log it
 * left and checks the exit code, the first frame and the cause line. RunAbortHost does the run and
 * the parsing, and the tests judge the Death it returns. The last test uses an injected abort
 * instead and searches the raw log text, because that report stops part way.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

constexpr uint32_t kFatalAppExit = 0x40000015;

struct Death {
    HostRun run;
    std::vector<Report> reports;
};

// The app name goes to the host as its second argument and also names the log, so "throw" writes
// and reads the log of "Abort-throw". The old log is removed first, or reports from an earlier run
// would be counted too. A log that fails to parse is recorded as a failure but still returned, so
// callers check reports.size() before they index.
Death RunAbortHost(const std::string& scenario) {
    const std::string app = "Abort-" + scenario;
    RemoveLog(app);
    Death death;
    death.run = RunHost("AbortHost.exe", scenario + " " + app);
    std::string error;
    EXPECT_TRUE(ReadReports(ReadWholeFile(LogPathOf(app)), &death.reports, &error)) << error;
    return death;
}

// Whether a frame or a stack-scan line of the report is named name.
bool Names(const ReportBody& body, const std::string& name) {
    for (const StackFrame& frame : body.frames) {
        if (frame.hasSymbol && frame.symbol == name) return true;
    }
    for (const ScanLine& line : body.scan.lines) {
        if (line.hasName && line.name == name) return true;
    }
    return false;
}

}  // namespace

TEST(AbortE2e, AbortAndUncaughtExceptionsLeaveOneReportAtTheCaller) {
    struct Case {
        const char* scenario;
        // In "throw" it is std::terminate that calls abort, so no function of the host can be
        // expected in frame 0.
        const char* caller;  // the function the report starts in: "" when it is runtime code
        const char* named;   // a function the call stack or the scan must name
    };
    const Case cases[] = {
        {"throw", "", "Thrower3"},
        {"abort", "AbortCaller", "AbortCaller"},
        {"raise", "RaiseCaller", "RaiseCaller"},
        {"ucrt-abort", "UcrtAbortCaller", "UcrtAbortCaller"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const Death death = RunAbortHost(c.scenario);
        // An ASSERT that fails here leaves the whole test, so the scenarios after it do not run.
        ASSERT_TRUE(death.run.finished);
        EXPECT_EQ(death.run.exitCode, kCrashExitCode);
        ASSERT_EQ(death.reports.size(), 1u);
        const Report& report = death.reports[0];
        EXPECT_TRUE(report.parsed.cuts.empty());
        ASSERT_TRUE(report.hasSummary);
        EXPECT_EQ(report.summary.code, kFatalAppExit);
        // The summary, the registers and the walk start in the code that called abort.
        EXPECT_EQ(report.summary.address, report.eip);
        EXPECT_TRUE(EndsWithNoCase(report.summary.module, "\\AbortHost.exe")) << report.summary.module;
        ASSERT_FALSE(report.parsed.frames.empty());
        EXPECT_EQ(report.parsed.frames[0].address, report.eip);
        if (c.caller[0] != '\0') {
            EXPECT_EQ(report.parsed.frames[0].symbol, c.caller);
        }
        // Either source will do: a name the frame walk misses may still turn up in the stack scan.
        EXPECT_TRUE(Names(report.parsed, c.named));
        EXPECT_TRUE(Names(report.parsed, "main"));
        EXPECT_TRUE(report.parsed.hasCause);
        EXPECT_EQ(report.parsed.cause, "abort() was called");
        EXPECT_TRUE(report.parsed.scan.present);
    }
}

TEST(AbortE2e, RemovalPutsBackTheHostsOwnAbortHandler) {
    // The host sets its own SIGABRT handler, installs the reporter, removes it and then aborts.
    // Exit code 42 comes from that handler alone.
    const Death death = RunAbortHost("removed");
    ASSERT_TRUE(death.run.finished);
    EXPECT_EQ(death.run.exitCode, 42u) << "the host's handler ends the process with 42";
    EXPECT_TRUE(death.reports.empty());
}

TEST(AbortE2e, MicrosoftCxxExceptionNamesTheThrownType) {
    struct Case {
        const char* scenario;
        bool hasCause;
    };
    // "msvc-throw" passes complete throw information, which yields the type name.
    // "msvc-unreadable" passes 0x10 as its address, so the cause must be absent while the rest of
    // the report is still written.
    const Case cases[] = {{"msvc-throw", true}, {"msvc-unreadable", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const Death death = RunAbortHost(c.scenario);
        ASSERT_TRUE(death.run.finished);
        EXPECT_EQ(death.run.exitCode, kCrashExitCode);
        ASSERT_EQ(death.reports.size(), 1u);
        const Report& report = death.reports[0];
        EXPECT_EQ(report.summary.code, 0xE06D7363u);
        EXPECT_TRUE(report.parsed.cuts.empty());
        EXPECT_TRUE(report.parsed.scan.present) << "the report is complete";
        EXPECT_EQ(report.parsed.hasCause, c.hasCause);
        if (c.hasCause) {
            EXPECT_EQ(report.parsed.cause, "C++ exception: class order_error");
        }
    }
}

TEST(AbortE2e, AbortWhileTheReportIsWrittenEndsTheProcessAndKeepsWhatWasWritten) {
    // The test build of the DLL calls abort from inside the report, on the reporting thread.
    const InjectedRun injected = RunInjectedCrashHost("abort-after-writes:8", "AbortInReport");
    ASSERT_TRUE(injected.run.finished);
    EXPECT_EQ(injected.run.exitCode, kCrashExitCode);
    const std::string& text = injected.log;
    const std::string separator = "\r\n\r\n=========================\r\n";
    // compare() clamps the length, so a log shorter than the separator fails the check instead of
    // throwing.
    EXPECT_EQ(text.compare(0, separator.size(), separator), 0) << text.substr(0, 40);
    // The search starts at 1 to pass over the separator already matched at 0.
    EXPECT_EQ(text.find(separator, 1), std::string::npos) << "never a second report";
    EXPECT_NE(text.find("EAX="), std::string::npos) << "the pieces before the abort stay";
    EXPECT_EQ(text.find("\r\nCall stack:\r\n"), std::string::npos) << "nothing after it";
}
