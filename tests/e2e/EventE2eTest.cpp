// The crash announced as an event to the manager library: a stand-in ZKPM.DLL records what it
// receives. Each case lays out its own folders, since where the stand-in lies is the point:
//
//   <root>\host\CrashHost.exe       the application; its log is written here
//   <root>\lib\ZKExHand.dll         loaded by the host from its current directory, <root>\lib
//   <root>\lib\ZKPM.DLL             when the case puts the stand-in beside the reporter
//
// With the host's own folder apart from the reporter's, only a search beside the reporter's own
// file can find <root>\lib\ZKPM.DLL: it is neither in the application's folder nor on PATH,
// and the current directory is never searched.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../standin/StandinRecord.h"
#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

using Lines = std::vector<std::string>;

const std::string kSentence = "Information on this exception can be found in the file ";

struct Layout {
    std::string root, host, lib, log, record;
};

std::string StandinFile() {
    std::string path = ProgramFolder() + ZKE_STANDIN_RELATIVE_FILE;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

void RemoveTree(const std::string& root) {
    for (const char* file :
         {"host\\CrashHost.exe", "lib\\ZKExHand.dll", "lib\\ZKPM.DLL", "current\\ZKPM.DLL", "record.txt"}) {
        DeleteFileA((root + "\\" + file).c_str());
    }
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((root + "\\host\\*.ZKE").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            DeleteFileA((root + "\\host\\" + found.cFileName).c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    for (const char* folder : {"host", "lib", "current", ""})
        RemoveDirectoryA((root + "\\" + folder).c_str());
}

// Fresh folders for one case, with the host and the reporter copied in.
Layout MakeLayout(const std::string& name, const std::string& appName, bool standinBeside) {
    Layout l;
    l.root = ProgramFolder() + "event-" + name;
    RemoveTree(l.root);
    l.host = l.root + "\\host";
    l.lib = l.root + "\\lib";
    l.log = l.host + "\\" + appName + ".ZKE";
    l.record = l.root + "\\record.txt";
    CreateDirectoryA(l.root.c_str(), nullptr);
    CreateDirectoryA(l.host.c_str(), nullptr);
    CreateDirectoryA(l.lib.c_str(), nullptr);
    EXPECT_TRUE(
        CopyFileA((ProgramFolder() + "CrashHost.exe").c_str(), (l.host + "\\CrashHost.exe").c_str(), FALSE));
    EXPECT_TRUE(
        CopyFileA((ProgramFolder() + "ZKExHand.dll").c_str(), (l.lib + "\\ZKExHand.dll").c_str(), FALSE));
    if (standinBeside) {
        EXPECT_TRUE(CopyFileA(StandinFile().c_str(), (l.lib + "\\ZKPM.DLL").c_str(), FALSE)) << StandinFile();
    }
    return l;
}

// Runs the host of the layout in currentDirectory, with the stand-in told where to record.
HostRun RunIn(const Layout& l, const std::string& currentDirectory, const std::string& arguments) {
    SetEnvironmentVariableA("ZKPM_STANDIN_RECORD", l.record.c_str());
    SetEnvironmentVariableA("ZKPM_STANDIN_WATCH", l.log.c_str());
    std::string commandLine = "\"" + l.host + "\\CrashHost.exe\" " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    HostRun run;
    run.started = CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                                 currentDirectory.c_str(), &startup, &process) != FALSE;
    SetEnvironmentVariableA("ZKPM_STANDIN_RECORD", nullptr);
    SetEnvironmentVariableA("ZKPM_STANDIN_WATCH", nullptr);
    if (!run.started) return run;
    run.finished = WaitForSingleObject(process.hProcess, kHostLimitMs) == WAIT_OBJECT_0;
    if (!run.finished) TerminateProcess(process.hProcess, 0xDEAD);
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return run;
}

// The one report of the log, read by the strict reader, with its call stack and version data.
Report ReadOneFullReport(const std::string& log) {
    std::vector<Report> reports;
    std::string error;
    EXPECT_TRUE(ReadReports(ReadWholeFile(log), &reports, &error)) << error;
    EXPECT_EQ(reports.size(), 1u);
    if (reports.size() != 1) return Report{};
    const Lines& body = reports[0].body;
    EXPECT_NE(std::find(body.begin(), body.end(), "Call stack:"), body.end());
    EXPECT_NE(std::find(body.begin(), body.end(), "File Version Data:"), body.end());
    return reports[0];
}

// The record up to the release of the event-log object; what follows happens at process exit.
Lines RecordUntilRelease(const Layout& l) {
    const Lines record = ReadStandinRecord(l.record);
    const auto release = std::find(record.begin(), record.end(), "EventLog#1.Release");
    EXPECT_NE(release, record.end()) << "the event-log object is released";
    const Lines names = StandinCallNames(record);
    EXPECT_EQ(std::count(names.begin(), names.end(), "EventLog#1.LogEvent"), 1) << "exactly one event";
    return Lines(record.begin(), release == record.end() ? release : release + 1);
}

std::string LogEventLine(const std::string& text) {
    std::string quoted;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '%' || c == '"') {
            char escape[4];
            snprintf(escape, sizeof(escape), "%%%02X", static_cast<unsigned char>(c));
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return "EventLog#1.LogEvent 1 \"Exception\" \"" + quoted + "\" 0 0 0";
}

}  // namespace

TEST(EventE2e, AnnouncesTheCrashBesideTheReporterBeforeWritingTheLog) {
    struct Case {
        const char* scenario;
        bool summary;  // false: the address lies in no module, the text is the bare sentence
    };
    const Case cases[] = {{"write-av", true}, {"outside-module", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const std::string app = std::string("Event-") + c.scenario;
        const Layout l = MakeLayout(c.scenario, app, true);
        const HostRun run = RunIn(l, l.lib, std::string(c.scenario) + " " + app);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, kCrashExitCode);

        const Report report = ReadOneFullReport(l.log);
        EXPECT_EQ(report.hasSummary, c.summary) << report.summaryLine;
        const std::string text = (c.summary ? report.summaryLine : "") + kSentence + l.log;
        const Lines until = RecordUntilRelease(l);
        ASSERT_FALSE(until.empty());
        EXPECT_EQ(SplitStandinLine(until[0]), (Lines{"attach", l.lib + "\\ZKPM.DLL"}));
        EXPECT_EQ(Lines(until.begin() + 1, until.end()),
                  (Lines{"DllGetEventHandle",
                         "DllCreateObject {72D4E0B9-6A3C-4F85-9D21-5C7B3E8F1A64} "
                         "{72D4E0B8-6A3C-4F85-9D21-5C7B3E8F1A64}",
                         "Manager#1.CreateObjectInstance {5E3B7D42-8C1F-4A6E-B2D7-3F9E1C6A0B58} 00000000 7 "
                         "{5E3B7D41-8C1F-4A6E-B2D7-3F9E1C6A0B58}",
                         "Manager#1.Release", "EventLog#1.IdentifyByName \"" + app + "\"",
                         // The log exists (the crash entry opened it) and holds nothing yet.
                         "WatchedSize 0", LogEventLine(text), "EventLog#1.Release"}));
        RemoveTree(l.root);
    }
}

// No manager library anywhere, or one only in the current directory (a document's folder, say):
// nothing is loaded and the report is written all the same.
TEST(EventE2e, LoadsNoManagerLibraryFromElsewhere) {
    for (const bool plantedInCurrentDirectory : {false, true}) {
        SCOPED_TRACE(plantedInCurrentDirectory ? "planted in the current directory" : "none anywhere");
        const std::string app = plantedInCurrentDirectory ? "Event-planted" : "Event-none";
        const Layout l = MakeLayout(plantedInCurrentDirectory ? "planted" : "none", app, false);
        // The host finds the reporter through PATH here, so the current directory can be another.
        const std::string current = l.root + "\\current";
        CreateDirectoryA(current.c_str(), nullptr);
        if (plantedInCurrentDirectory) {
            ASSERT_TRUE(CopyFileA(StandinFile().c_str(), (current + "\\ZKPM.DLL").c_str(), FALSE));
        }
        char path[32767];
        const DWORD length = GetEnvironmentVariableA("PATH", path, sizeof(path));
        const std::string original(path, length < sizeof(path) ? length : 0);
        SetEnvironmentVariableA("PATH", (l.lib + ";" + original).c_str());
        const HostRun run = RunIn(l, current, std::string("write-av ") + app);
        SetEnvironmentVariableA("PATH", original.c_str());
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, kCrashExitCode);
        EXPECT_TRUE(ReadOneFullReport(l.log).hasSummary);
        EXPECT_EQ(ReadStandinRecord(l.record), Lines{}) << "the stand-in never ran";
        RemoveTree(l.root);
    }
}
