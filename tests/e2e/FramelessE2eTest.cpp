// Call stacks through code without frame pointers, walked by the modules' unwind tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

bool RunFrameless(const std::string& host, const std::string& scenario, Report* report) {
    const std::string app = host + "-" + scenario;
    RemoveLog(app);
    const HostRun run = RunHost(host + ".exe", scenario + " " + app);
    EXPECT_TRUE(run.finished);
    std::vector<Report> reports;
    std::string error;
    EXPECT_TRUE(ReadReports(ReadWholeFile(LogPathOf(app)), &reports, &error)) << error;
    EXPECT_EQ(reports.size(), 1u);
    if (reports.size() != 1) return false;
    *report = reports[0];
    return true;
}

std::string Describe(const std::vector<StackFrame>& frames) {
    std::string text;
    for (const StackFrame& f : frames) text += (f.hasSymbol ? f.symbol : std::string("?")) + "\n";
    return text;
}

// The index of the first frame from `from` whose symbol names function, or frames.size().
size_t FindFrame(const std::vector<StackFrame>& frames, size_t from, const std::string& function) {
    for (size_t i = from; i < frames.size(); ++i) {
        if (frames[i].hasSymbol && frames[i].symbol.find(function) != std::string::npos) return i;
    }
    return frames.size();
}

struct Case {
    const char* host;
    const char* scenario;
    // The frames that must follow one another, the first of them at `first` or later.
    std::vector<std::string> chain;
    bool chainStartsTheStack;
};

const Case kCases[] = {
    {"FramelessHost", "deep", {"FramelessLeaf", "FramelessMiddle", "FramelessTop", "main"}, true},
    {"FramelessHostCxx", "deep", {"FramelessLeaf", "FramelessMiddle", "FramelessTop", "main"}, true},
    {"FramelessHost", "divide", {"__umoddi3", "DivideMiddle", "DivideTop", "main"}, true},
    {"FramelessHostCxx", "divide", {"__umoddi3", "DivideMiddle", "DivideTop", "main"}, true},
    // Below the throw lie the runtime's throw and terminate helpers, as many as it takes.
    {"FramelessHostCxx", "throw", {"Thrower", "ThrowMiddle", "ThrowTop", "main"}, false},
};

}  // namespace

TEST(FramelessE2e, TheCallStackNamesEveryFrameInOrder) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.scenario);
        Report report;
        ASSERT_TRUE(RunFrameless(c.host, c.scenario, &report));
        const std::vector<StackFrame>& frames = report.parsed.frames;
        const size_t first = FindFrame(frames, 0, c.chain[0]);
        ASSERT_LT(first, frames.size()) << Describe(frames);
        if (c.chainStartsTheStack) {
            EXPECT_EQ(first, 0u) << Describe(frames);
        }
        for (size_t i = 1; i < c.chain.size(); ++i) {
            ASSERT_LT(first + i, frames.size()) << Describe(frames);
            ASSERT_TRUE(frames[first + i].hasSymbol) << Describe(frames);
            EXPECT_NE(frames[first + i].symbol.find(c.chain[i]), std::string::npos) << Describe(frames);
        }
        // Frame addresses rise: each frame's CFA lies above the one before.
        for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].frame, frames[i - 1].frame);
    }
}
