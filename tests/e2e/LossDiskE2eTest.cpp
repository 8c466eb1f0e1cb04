// The log's folder on a nearly full file system (a small tmpfs that the test's setup mounts):
// a report the log cannot take whole moves to the fallback folder whole, the log keeps its
// earlier reports byte for byte and no piece of the moved one, and the event names the file
// that holds the report. With the fallback full too, what the log took stays, and the process
// still ends at once with the crash code.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

constexpr DWORD kRunMs = 60000;
constexpr ULONGLONG kFreeBytes = 16 * 1024;
// The setup's tmpfs is a few MiB; a folder on a larger volume is not the test's own.
constexpr ULONGLONG kMountedSize = 64ull << 20;

std::string DiskFolder() {
    return ProgramFolder() + "loss-disk\\";
}

bool VolumeOf(const std::string& folder, ULONGLONG* total, ULONGLONG* available) {
    ULARGE_INTEGER free = {}, size = {};
    if (!GetDiskFreeSpaceExA(folder.c_str(), &free, &size, nullptr)) return false;
    *total = size.QuadPart;
    *available = free.QuadPart;
    return true;
}

// Fills the folder's volume with one file until about kFreeBytes are left.
bool LeaveFree(const std::string& folder, ULONGLONG bytes) {
    ULONGLONG total = 0, available = 0;
    if (!VolumeOf(folder, &total, &available) || available <= bytes) return false;
    HANDLE filler =
        CreateFileA((folder + "filler.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (filler == INVALID_HANDLE_VALUE) return false;
    std::vector<char> block(4096, 'F');
    ULONGLONG left = available - bytes;
    while (left > 0) {
        const DWORD want = left < block.size() ? static_cast<DWORD>(left) : static_cast<DWORD>(block.size());
        DWORD wrote = 0;
        if (!WriteFile(filler, block.data(), want, &wrote, nullptr) || wrote != want) break;
        left -= wrote;
    }
    CloseHandle(filler);
    VolumeOf(folder, &total, &available);
    std::printf("free on the log's volume: %llu bytes\n", available);
    return available <= bytes + 4096;
}

struct TimedRun {
    HostRun run;
    DWORD elapsed = 0;
};

// DamageHost's plain fault, three calls deep, started from folder.
TimedRun RunPlainFault(const std::string& folder, const std::string& app) {
    std::string commandLine = "\"" + folder + "DamageHost.exe\" none " + app;
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    TimedRun timed;
    const DWORD start = GetTickCount();
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                        &startup, &process))
        return timed;
    timed.run = FinishHost(process, kRunMs);
    timed.elapsed = GetTickCount() - start;
    return timed;
}

// The log's one whole report, read strictly, naming the faulting function and its caller.
void ExpectOneWholeReport(const std::string& text) {
    std::vector<Report> reports;
    std::string error;
    ASSERT_TRUE(ReadReports(text, &reports, &error)) << error;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].parsed.frames.empty());
    EXPECT_NE(text.find("FaultThroughNull"), std::string::npos);
    EXPECT_NE(text.find("CallerOfFault"), std::string::npos);
}

}  // namespace

TEST(LossDisk, AReportTheFullLogCannotTakeMovesWholeToTheFallback) {
    const std::string disk = DiskFolder();
    ULONGLONG total = 0, available = 0;
    if (!VolumeOf(disk, &total, &available) || total > kMountedSize)
        GTEST_SKIP() << disk << " is no small file system of its own (mounting a tmpfs was not allowed): "
                     << "the full-disk cases are not tested here";

    const std::string log = disk + "Disk.ZKE";
    const std::string localAppData = ProgramFolder() + "loss-fallback";
    const std::string fallbackLog = localAppData + "\\CrashDumps\\Disk.ZKE";
    const std::string fullAppData = disk + "local";  // on the full volume too
    const std::string fullFallbackLog = fullAppData + "\\CrashDumps\\Disk.ZKE";
    const std::string record = ProgramFolder() + "loss-disk-record.txt";
    RemoveFile(log);
    DeleteFileA((disk + "filler.bin").c_str());
    RemoveFile(fallbackLog);
    DeleteFileA(record.c_str());
    CreateDirectoryA(localAppData.c_str(), nullptr);
    CreateDirectoryA(fullAppData.c_str(), nullptr);
    CreateDirectoryA((fullAppData + "\\CrashDumps").c_str(), nullptr);

    // An earlier report, written while the volume had room.
    {
        ScopedEnvironment fallback("LOCALAPPDATA", localAppData.c_str());
        const TimedRun earlier = RunPlainFault(disk, "Disk");
        ASSERT_TRUE(earlier.run.finished);
        EXPECT_EQ(earlier.run.exitCode, kCrashExitCode);
    }
    const std::string earlierText = ReadWholeFile(log);
    ExpectOneWholeReport(earlierText);
    ASSERT_GT(earlierText.size(), kFreeBytes + 4096)
        << "a report larger than the room left, or nothing is tested";
    EXPECT_EQ(ReadWholeFile(fallbackLog), "");
    ASSERT_TRUE(LeaveFree(disk, kFreeBytes));

    // The next report does not fit: the log keeps the earlier one as it was and nothing of
    // the new one; the fallback holds the new one whole, and the event names it.
    {
        ScopedEnvironment fallback("LOCALAPPDATA", localAppData.c_str());
        ScopedEnvironment standin("ZKPM_STANDIN_RECORD", record.c_str());
        ScopedEnvironment watch("ZKPM_STANDIN_WATCH", fallbackLog.c_str());
        const TimedRun moved = RunPlainFault(disk, "Disk");
        ASSERT_TRUE(moved.run.finished);
        EXPECT_EQ(moved.run.exitCode, kCrashExitCode);
    }
    EXPECT_TRUE(ReadWholeFile(log) == earlierText) << "the log's earlier report changed or a cut one stayed";
    const std::string movedText = ReadWholeFile(fallbackLog);
    ExpectOneWholeReport(movedText);
    std::vector<Report> moved;
    std::string error;
    ASSERT_TRUE(ReadReports(movedText, &moved, &error)) << error;
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(moved[0].parsed.inFallback) << "a moved report says so";
    EXPECT_EQ(moved[0].parsed.meantLog, log);
    const std::string events = ReadWholeFile(record);
    EXPECT_NE(events.find("LogEvent"), std::string::npos) << events;
    EXPECT_NE(events.find(fallbackLog), std::string::npos) << events;
    // The event went out once the fallback held the whole report.
    EXPECT_NE(events.find("WatchedSize " + std::to_string(movedText.size())), std::string::npos) << events;

    // Bad input: the fallback is on the full volume too. The log keeps the earlier report and
    // what it took of the new one; the fallback keeps nothing of it.
    {
        ScopedEnvironment fallback("LOCALAPPDATA", fullAppData.c_str());
        const TimedRun stuck = RunPlainFault(disk, "Disk");
        ASSERT_TRUE(stuck.run.finished);
        EXPECT_LT(stuck.elapsed, 20000u) << "no hang";
        EXPECT_EQ(stuck.run.exitCode, kCrashExitCode);
    }
    const std::string stuckText = ReadWholeFile(log);
    EXPECT_GT(stuckText.size(), earlierText.size()) << "what the log took of the report stays";
    EXPECT_TRUE(stuckText.compare(0, earlierText.size(), earlierText) == 0) << "the earlier report changed";
    EXPECT_EQ(ReadWholeFile(fullFallbackLog), "");
    DeleteFileA((disk + "filler.bin").c_str());
}
