#pragma once

#include <windows.h>

#include <string>
#include <vector>

// What an end-to-end test needs: run a crashing host, read the log it leaves.

// The folder holding the test programs, ZKExHand.dll and the logs they write.
std::string ProgramFolder();

// The log of an application name in ProgramFolder(); removes it before a run.
std::string LogPathOf(const std::string& appName);
void RemoveLog(const std::string& appName);
// Removes a file a run is about to write (a log); the test fails when it is still there after.
// Under Wine a crashing host's IMAGEHLP, looking for a PDB, opens every file of its folder,
// other tests' logs among them, so a delete beside a parallel test can meet a sharing violation
// for a moment: that one is waited out, for at most kRemoveWaitMs.
constexpr DWORD kRemoveWaitMs = 10000;
void RemoveFile(const std::wstring& path);
void RemoveFile(const std::string& path);            // in the ANSI code page
std::string ReadWholeFile(const std::string& path);  // empty when absent
void WriteWholeFile(const std::string& path, const std::string& text);

struct HostRun {
    bool started = false;
    bool finished = false;  // within the time bound
    DWORD exitCode = 0;
};

// How long a host may run by default: past the watchdog's budget from the crash (the log
// lock's bound and the report's time), so that a report that hangs ends with the watchdog's
// crash code, not with the harness's 0xDEAD.
constexpr DWORD kHostLimitMs = 90000;

// Starts program (a file in ProgramFolder()) with the arguments and waits up to timeoutMs.
HostRun RunHost(const std::string& program, const std::string& arguments, DWORD timeoutMs = kHostLimitMs);
// The same with wide text, for names the ANSI code page cannot hold: program in folder, which
// is also the host's current folder; on the desktop named, when one is (it must exist).
HostRun RunHostIn(const std::wstring& folder, const std::wstring& program, const std::wstring& arguments,
                  DWORD timeoutMs = kHostLimitMs, const wchar_t* desktop = nullptr);

// Text in the ANSI code page as wide text; wide text as UTF-8.
std::wstring Wide(const std::string& text);
std::string Utf8(const std::wstring& text);
std::string ReadWholeFile(const std::wstring& path);  // empty when absent
// Waits up to timeoutMs for a started host (killed with 0xDEAD after that), takes its exit
// code and closes its handles.
HostRun FinishHost(PROCESS_INFORMATION& process, DWORD timeoutMs);

// Starts several hosts, each waiting on one named event, sets the event so they fault at the
// same moment, and waits for all of them.
std::vector<HostRun> RunHostsTogether(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::string& startEvent, DWORD timeoutMs = 120000);

constexpr DWORD kCrashExitCode = 0xFFFFFFFF;

// Runs the test build of the DLL's CrashHost (injected\CrashHost.exe write-av <app>) with
// ZKE_INJECT set to inject, after removing its log; the run and the text of the log it left.
struct InjectedRun {
    HostRun run;
    std::string log;
};
InjectedRun RunInjectedCrashHost(const char* inject, const std::string& app, DWORD timeoutMs = kHostLimitMs);

namespace zkexhand {
struct Report;
}
// The one report of a log's text, read strictly; false (the failure recorded) when the text
// does not read or holds another number of reports.
bool ReadOneReport(const std::string& logText, zkexhand::Report* report);

// One line of a table test's timings, printed after the table: "\n  NAME  ELAPSED ms  exit CODE  SIZE bytes".
std::string MeasuredLine(const std::string& name, DWORD elapsedMs, DWORD exitCode, size_t logBytes);

// Whether text ends with tail, letter case aside (module paths).
bool EndsWithNoCase(const std::string& text, const std::string& tail);

// Sets an environment variable that the hosts started meanwhile inherit, and clears it again.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        SetEnvironmentVariableA(name, value);
    }
    ~ScopedEnvironment() { SetEnvironmentVariableA(name_, nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    const char* name_;
};
