// Many crashes, one after another, into one log: every report is whole and no crash changes a
// byte that an earlier one wrote. A test program of its own, so it runs beside the others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

TEST(ManyCrashes, TwoHundredCrashesAppendWithoutChangingEarlierBytes) {
    const std::string app = "TwoHundred";
    RemoveLog(app);
    std::string before;
    constexpr int kCrashes = 200;
    for (int i = 0; i < kCrashes; ++i) {
        const HostRun run = RunHost("CrashHost.exe", "write-av " + app);
        ASSERT_EQ(run.exitCode, kCrashExitCode) << i;
        const std::string after = ReadWholeFile(LogPathOf(app));
        ASSERT_GT(after.size(), before.size()) << i;
        ASSERT_EQ(after.compare(0, before.size(), before), 0) << "crash " << i << " changed earlier bytes";
        before = after;
    }
    std::vector<Report> reports;
    std::string error;
    ASSERT_TRUE(ReadReports(before, &reports, &error)) << error;
    EXPECT_EQ(reports.size(), static_cast<size_t>(kCrashes));
}
