// Application names that are no file names, and folders whose names the ANSI code page
// cannot hold. Run with Wine's ANSI code page 1252 (the default locale): there Cyrillic and
// Japanese have no form, so the host's narrow argv turns a Cyrillic name into question marks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"
#include "triage/TextEncoding.h"

using namespace zkexhand;

namespace {

const std::wstring kCyrillicFolder = L"\x041F\x0430\x043F\x043A\x0430";              // Папка
const std::wstring kJapaneseFolder = L"\x65E5\x672C\x8A9E\x30D5\x30A9\x30EB\x30C0";  // 日本語フォルダ
const std::wstring kCyrillicName = L"\x0422\x0435\x0441\x0442";                      // Тест

// DamageHost and the DLL copied into folder (made when missing).
void LayOut(const std::wstring& folder) {
    CreateDirectoryW(folder.c_str(), nullptr);
    for (const wchar_t* file : {L"DamageHost.exe", L"ZKExHand.dll"})
        ASSERT_TRUE(CopyFileW((Wide(ProgramFolder()) + file).c_str(), (folder + file).c_str(), FALSE));
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// What the report wrote as a path or the command line, as zke shows it, in UTF-8.
std::string Shown(const std::string& text, const Report& report) {
    return ShownText(text, report.parsed.system.codePage);
}

}  // namespace

TEST(LogNameE2e, EveryNameGetsALogInTheHostsFolderAndEveryPathIsWrittenWhole) {
    ASSERT_EQ(GetACP(), 1252u) << "the test needs Wine's code page 1252 (the default locale)";
    const std::wstring root = Wide(ProgramFolder()) + L"lognames\\";
    CreateDirectoryW(root.c_str(), nullptr);
    struct Case {
        const char* what;
        std::wstring folder;  // under root, ends in a backslash
        std::wstring app;
        std::wstring log;  // the log's file name by the name rule
    };
    const Case kCases[] = {
        {"parent folders in the name", L"plain\\", L"..\\..\\Escaped", L".._.._Escaped.ZKE"},
        {"a separator in the name", L"plain\\", L"sub\\Inner", L"sub_Inner.ZKE"},
        {"characters no file name holds", L"plain\\", L"Edge<>|", L"Edge___.ZKE"},
        {"a Cyrillic name under 1252", L"plain\\", kCyrillicName, L"____.ZKE"},
        {"a Cyrillic folder under 1252", kCyrillicFolder + L"\\", L"Bar", L"Bar.ZKE"},
        {"a Japanese folder under 1252", kJapaneseFolder + L"\\", L"Bar", L"Bar.ZKE"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::wstring folder = root + c.folder;
        LayOut(folder);
        const std::wstring log = folder + c.log;
        RemoveFile(log);
        const HostRun run = RunHostIn(folder, L"DamageHost.exe", L"none \"" + c.app + L"\"");
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, kCrashExitCode);
        std::vector<Report> reports;
        std::string error;
        ASSERT_TRUE(ReadReports(ReadWholeFile(log), &reports, &error)) << error;
        ASSERT_EQ(reports.size(), 1u) << "one whole report in " << Utf8(log);
        const Report& report = reports[0];
        EXPECT_FALSE(report.parsed.inFallback);
        const std::vector<StackFrame>& frames = report.parsed.frames;
        ASSERT_GE(frames.size(), 2u);
        EXPECT_NE(frames[0].symbol.find("FaultThroughNull"), std::string::npos) << frames[0].symbol;
        // The caller by name in the walk or the scan: in a folder the ANSI code page cannot
        // hold, IMAGEHLP is given a path it cannot open, has no unwind data and walks past it.
        bool callerNamed = frames[1].symbol.find("CallerOfFault") != std::string::npos;
        for (const ScanLine& line : report.parsed.scan.lines)
            callerNamed = callerNamed || line.name.find("CallerOfFault") != std::string::npos;
        EXPECT_TRUE(callerNamed);

        // Every path of the host, as zke shows it, is the path as it is.
        const std::string host = Utf8(folder + L"DamageHost.exe");
        EXPECT_EQ(Shown(report.summary.module, report), host) << report.summary.module;
        EXPECT_EQ(Shown(frames[0].filename, report), host) << frames[0].filename;
        bool listed = false;
        for (const ModuleEntry& module : report.parsed.modules)
            listed = listed || Shown(module.path, report) == host;
        EXPECT_TRUE(listed) << "the Modules line of the host";
        const std::string* commandLine = report.parsed.system.Find("Command line");
        ASSERT_NE(commandLine, nullptr);
        EXPECT_NE(Shown(*commandLine, report).find(Utf8(L"\"" + c.app + L"\"")), std::string::npos)
            << *commandLine;
        EXPECT_NE(Shown(*commandLine, report).find(host), std::string::npos) << *commandLine;
    }
    // Nothing escaped the host's folder.
    EXPECT_FALSE(Exists(Wide(ProgramFolder()) + L"Escaped.ZKE"));
    EXPECT_FALSE(Exists(root + L"Escaped.ZKE"));
    EXPECT_FALSE(Exists(root + L"plain\\sub\\Inner.ZKE"));
}
