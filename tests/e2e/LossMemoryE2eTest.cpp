// The address space used up by a thousand threads (DamageHost, which is not marked
// large-address-aware): IMAGEHLP is left out with a line saying why, the frame-pointer walk
// and the symbol tables name the frames, and the version data comes from the loaded images.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

namespace {

bool ReadOne(const std::string& app, Report* report, std::string* text) {
    *text = ReadWholeFile(LogPathOf(app));
    std::vector<Report> reports;
    std::string error;
    const bool read = ReadReports(*text, &reports, &error);
    EXPECT_TRUE(read) << error;
    EXPECT_EQ(reports.size(), 1u);
    if (!read || reports.size() != 1) return false;
    *report = reports[0];
    return true;
}

const SkipLine* RoomSkip(const Report& report) {
    for (const SkipLine& skip : report.parsed.skips) {
        if (skip.forRoom) return &skip;
    }
    return nullptr;
}

}  // namespace

TEST(LossMemory, AThousandThreadsLeaveOutImagehlpAndStillNameEveryPart) {
    // The same crash with room: IMAGEHLP walks, and its version blocks are the ones to match.
    RemoveLog("Roomy");
    const HostRun roomy = RunHost("DamageHost.exe", "none Roomy");
    ASSERT_TRUE(roomy.finished);
    EXPECT_EQ(roomy.exitCode, kCrashExitCode);
    Report withRoom;
    std::string withRoomText;
    ASSERT_TRUE(ReadOne("Roomy", &withRoom, &withRoomText));
    EXPECT_EQ(RoomSkip(withRoom), nullptr) << "a process with room takes the frugal path";
    EXPECT_FALSE(withRoom.parsed.frames.empty()) << "IMAGEHLP's walk";

    RemoveLog("Threads1000");
    const HostRun run = RunHost("DamageHost.exe", "threads-1000 Threads1000");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, kCrashExitCode);
    Report report;
    std::string text;
    ASSERT_TRUE(ReadOne("Threads1000", &report, &text));
    ASSERT_TRUE(report.parsed.system.hasAddressSpace);
    std::printf("at the crash: %u MiB free, largest free block %u KiB\n", report.parsed.system.freeMiB,
                report.parsed.system.largestFreeKiB);
    const SkipLine* skip = RoomSkip(report);
    ASSERT_NE(skip, nullptr) << "IMAGEHLP left out, and the report says so";
    EXPECT_EQ(skip->what, "Call stack by IMAGEHLP");
    EXPECT_EQ(skip->section, "call stack");
    std::printf("largest free block after the reserve was given back: %u KiB\n", skip->largestFreeKiB);
    EXPECT_TRUE(report.parsed.cuts.empty()) << "nothing faulted";
    EXPECT_TRUE(report.parsed.frames.empty());
    ASSERT_FALSE(report.parsed.fallbackFrames.empty()) << "the frame-pointer walk";
    EXPECT_NE(text.find("FaultThroughNull"), std::string::npos);
    EXPECT_NE(text.find("CallerOfFault"), std::string::npos);

    // Read from the images in memory, the blocks are those read from the files.
    ASSERT_FALSE(report.parsed.versions.empty()) << "File Version Data";
    ASSERT_EQ(report.parsed.versions.size(), withRoom.parsed.versions.size());
    for (size_t i = 0; i < report.parsed.versions.size(); ++i) {
        SCOPED_TRACE(report.parsed.versions[i].path);
        EXPECT_EQ(report.parsed.versions[i].path, withRoom.parsed.versions[i].path);
        EXPECT_EQ(report.parsed.versions[i].lines, withRoom.parsed.versions[i].lines);
    }
}
