// The address space used up by a thousand threads (DamageHost, which is not marked
// large-address-aware): IMAGEHLP is left out with a line saying why, the frame-pointer walk
// and the symbol tables name the frames, and the version data comes from the loaded images.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

// Runs DamageHost with damage under app and reads the one report it leaves, strictly.
bool CrashAndRead(const char* damage, const std::string& app, Report* report, std::string* text) {
    RemoveLog(app);
    const HostRun run = RunHost("DamageHost.exe", std::string(damage) + " " + app);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, kCrashExitCode);
    *text = ReadWholeFile(LogPathOf(app));
    std::vector<Report> reports;
    std::string error;
    const bool read = ReadReports(*text, &reports, &error);
    EXPECT_TRUE(read) << error;
    EXPECT_EQ(reports.size(), 1u);
    if (!run.finished || !read || reports.size() != 1) return false;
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
    Report withRoom;
    std::string withRoomText;
    ASSERT_TRUE(CrashAndRead("none", "Roomy", &withRoom, &withRoomText));
    EXPECT_EQ(RoomSkip(withRoom), nullptr) << "a process with room must keep IMAGEHLP";
    EXPECT_FALSE(withRoom.parsed.frames.empty()) << "IMAGEHLP's walk";

    Report report;
    std::string text;
    ASSERT_TRUE(CrashAndRead("threads-1000", "Threads1000", &report, &text));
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
