// Paths in a double-byte code page. Run with Wine's ANSI code page 932 (a Japanese locale):
// there the character 表 is the bytes 95 5C, and its trail byte is a backslash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

const std::string kHyo = "\x95\x5C";  // 表 in code page 932

// Lays out folder (under the program folder) with a copy of CrashHost named host and the DLL.
void LayOut(const std::string& folder, const std::string& host) {
    const std::string target = ProgramFolder() + folder;
    CreateDirectoryA(target.c_str(), nullptr);
    ASSERT_TRUE(CopyFileA((ProgramFolder() + "CrashHost.exe").c_str(), (target + host).c_str(), FALSE));
    ASSERT_TRUE(
        CopyFileA((ProgramFolder() + "ZKExHand.dll").c_str(), (target + "ZKExHand.dll").c_str(), FALSE));
}

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

TEST(CodePage932, TheTrailByteOfADoubleByteNameIsNoSeparator) {
    ASSERT_EQ(GetACP(), 932u) << "the test needs Wine's Japanese code page (LC_ALL=ja_JP.UTF-8)";
    struct Case {
        const char* what;
        std::string folder;  // ends in a backslash
        std::string host;
    };
    const Case kCases[] = {
        {"a host named with the character", "cp932\\", kHyo + ".exe"},
        {"a folder whose name ends in the character", "cp932\\dir" + kHyo + "\\", "host.exe"},
    };
    CreateDirectoryA((ProgramFolder() + "cp932").c_str(), nullptr);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        LayOut(c.folder, c.host);
        const std::string expected = ProgramFolder() + c.folder + "Bar.ZKE";
        RemoveFile(expected);
        const HostRun run = RunHost(c.folder + c.host, "write-av Bar");
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, kCrashExitCode);
        ASSERT_TRUE(Exists(expected)) << "Bar.ZKE beside the host";
        EXPECT_FALSE(Exists(ProgramFolder() + "cp932\\" + kHyo + "Bar.ZKE")) << "the naive search's file";
        std::vector<Report> reports;
        std::string error;
        ASSERT_TRUE(ReadReports(ReadWholeFile(expected), &reports, &error)) << error;
        ASSERT_EQ(reports.size(), 1u);
        const std::string hostPath = ProgramFolder() + c.folder + c.host;
        EXPECT_EQ(reports[0].summary.module, hostPath) << "the module name comes through unchanged";
    }
}
