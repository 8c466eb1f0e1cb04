/*
 * Runs host programs as child processes under a time limit and hands the tests each one's exit
 * code and the text of its log. RunHost, RunHostIn and RunHostsTogether differ in how they create
 * the process, and all pass it to FinishHost, which waits, kills a late host and closes the
 * handles. Logs lie beside the programs under the application's name, so an old one has to be
 * removed before the run and the new one read after it. A host that could not be created comes
 * back as a default HostRun, with started false.
 */
#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "reader/ReportReader.h"

std::string ProgramFolder() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
    std::string folder(path, length);
    // The trailing backslash stays, so callers append a file name directly: C:\t\Tests.exe gives
    // C:\t\.
    return folder.substr(0, folder.find_last_of('\\') + 1);
}

bool ReadOneReport(const std::string& logText, zkexhand::Report* report) {
    std::vector<zkexhand::Report> reports;
    std::string error;
    const bool read = zkexhand::ReadReports(logText, &reports, &error);
    EXPECT_TRUE(read) << error;
    EXPECT_EQ(reports.size(), 1u);
    // The EXPECTs above record a failure but do not leave the function; this return keeps
    // reports[0] from being read in an empty vector.
    if (!read || reports.size() != 1) return false;
    *report = reports[0];
    return true;
}

std::string MeasuredLine(const std::string& name, DWORD elapsedMs, DWORD exitCode, size_t logBytes) {
    char line[160];
    std::snprintf(line, sizeof(line), "\n  %-18s %6lu ms  exit %08lX  %7zu bytes", name.c_str(),
                  static_cast<unsigned long>(elapsedMs), static_cast<unsigned long>(exitCode), logBytes);
    return line;
}

bool EndsWithNoCase(const std::string& text, const std::string& tail) {
    // Without this check the unsigned subtraction below would wrap. A text of 12 characters and a
    // tail of 4 compare from index 8; an empty tail always matches.
    if (text.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i) {
        if (tolower(text[text.size() - tail.size() + i]) != tolower(tail[i])) return false;
    }
    return true;
}

std::string LogPathOf(const std::string& appName) {
    return ProgramFolder() + appName + ".ZKE";
}

void RemoveLog(const std::string& appName) {
    RemoveFile(LogPathOf(appName));
}

void RemoveFile(const std::wstring& path) {
    DWORD error = ERROR_SUCCESS;
    // The delete is the loop's condition: success ends the loop, and the 20 ms sleep runs only
    // between tries.
    for (const DWORD start = GetTickCount(); !DeleteFileW(path.c_str()); Sleep(20)) {
        error = GetLastError();
        // Only a sharing violation is worth another try. A missing file also breaks out here, and
        // the attribute check below then finds nothing to report.
        if (error != ERROR_SHARING_VIOLATION || GetTickCount() - start >= kRemoveWaitMs) break;
    }
    // A log left from an earlier run would be counted as this run's: its error says why.
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        ADD_FAILURE() << "the old file is still there: " << Utf8(path) << " (DeleteFile's error " << error
                      << ")";
}

void RemoveFile(const std::string& path) {
    RemoveFile(Wide(path));
}

std::string ReadWholeFile(const std::string& path) {
    std::string text;
    // Binary mode keeps line ends as they are on disk, so the text's size is the file's size.
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return text;
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text;
}

void WriteWholeFile(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

namespace {
bool Start(const std::string& program, const std::string& arguments, PROCESS_INFORMATION* process) {
    std::string commandLine = "\"" + ProgramFolder() + program + "\" " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    // On success the process and thread handles are open and the caller owes a FinishHost. The
    // current folder is ProgramFolder() even for a program in a subfolder.
    return CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                          ProgramFolder().c_str(), &startup, process) != FALSE;
}

}  // namespace

// Closes both handles but leaves their values in process, so call it once for each started host.
HostRun FinishHost(PROCESS_INFORMATION& process, DWORD timeoutMs) {
    HostRun run;
    run.started = true;
    run.finished = WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0;
    if (!run.finished) TerminateProcess(process.hProcess, 0xDEAD);
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return run;
}

HostRun RunHostIn(const std::wstring& folder, const std::wstring& program, const std::wstring& arguments,
                  DWORD timeoutMs, const wchar_t* desktop) {
    // The folder is joined as it stands and must end with a backslash. CreateProcessW may write
    // into the command line, hence a string of its own.
    std::wstring commandLine = L"\"" + folder + program + L"\" " + arguments;
    std::wstring desktopName = desktop != nullptr ? desktop : L"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    // A null lpDesktop lets the host inherit this process's desktop.
    if (desktop != nullptr) startup.lpDesktop = &desktopName[0];
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                        &startup, &process))
        return HostRun{};
    return FinishHost(process, timeoutMs);
}

std::wstring Wide(const std::string& text) {
    wchar_t wide[MAX_PATH];
    const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide, MAX_PATH);
    return length > 0 ? std::wstring(wide) : std::wstring();
}

std::string Utf8(const std::wstring& text) {
    // A UTF-16 unit needs at most 3 bytes in UTF-8, so 4 for each always suffice; the extra one
    // keeps the buffer non-empty for empty text.
    std::string utf8(4 * text.size() + 1, '\0');
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &utf8[0],
                                           static_cast<int>(utf8.size()), nullptr, nullptr);
    utf8.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return utf8;
}

std::string ReadWholeFile(const std::wstring& path) {
    std::string text;
    // Sharing writes lets the log be opened while another process still holds it open for writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return text;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(file);
    return text;
}

HostRun RunHost(const std::string& program, const std::string& arguments, DWORD timeoutMs) {
    PROCESS_INFORMATION process = {};
    if (!Start(program, arguments, &process)) return HostRun{};
    return FinishHost(process, timeoutMs);
}

std::vector<HostRun> RunHostsTogether(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::string& startEvent, DWORD timeoutMs) {
    // Manual reset: one SetEvent releases every host, even one that begins to wait only
    // afterwards.
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, startEvent.c_str());
    // Each host releases this once its handler is installed, just before it waits on start.
    const std::string readyName = startEvent + "-ready";
    HANDLE ready = CreateSemaphoreA(nullptr, 0, static_cast<LONG>(arguments.size()), readyName.c_str());
    std::vector<PROCESS_INFORMATION> processes;
    std::vector<HostRun> runs(arguments.size());
    // A failed start still takes a slot, with a null hProcess, so that processes[i], runs[i] and
    // arguments[i] stay the same host.
    for (size_t i = 0; i < arguments.size(); ++i) {
        PROCESS_INFORMATION process = {};
        if (Start(program, arguments[i] + " --start=" + startEvent, &process))
            processes.push_back(process);
        else
            processes.push_back(PROCESS_INFORMATION{});
    }
    // Each wait takes one release, from whichever host. If one of three never gets ready, the
    // third wait times out after 30 seconds and the event is set for the other two all the same.
    for (size_t i = 0; i < processes.size(); ++i) {
        if (WaitForSingleObject(ready, 30000) != WAIT_OBJECT_0) break;  // a host that never got ready
    }
    SetEvent(start);
    // The hosts run side by side, but timeoutMs starts anew for each wait in turn.
    for (size_t i = 0; i < processes.size(); ++i) {
        if (processes[i].hProcess != nullptr) runs[i] = FinishHost(processes[i], timeoutMs);
    }
    CloseHandle(ready);
    CloseHandle(start);
    return runs;
}

InjectedRun RunInjectedCrashHost(const char* inject, const std::string& app, DWORD timeoutMs) {
    const std::string log = ProgramFolder() + "injected\\" + app + ".ZKE";
    DeleteFileA(log.c_str());
    InjectedRun injected;
    {
        // The host copies the environment when it is created; the block's end clears the variable
        // before any later host starts.
        ScopedEnvironment setting("ZKE_INJECT", inject);
        injected.run = RunHost("injected\\CrashHost.exe", "write-av " + app, timeoutMs);
    }
    injected.log = ReadWholeFile(log);
    return injected;
}
