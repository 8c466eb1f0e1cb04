#include "handler/CrashHandlerWin.h"
#include "handler/HandlerState.h"
#include "handler/LogFileWin.h"
#include "report/ReportWriterWin.h"

namespace {
constexpr UINT kCrashExitCode = 0xFFFFFFFF;

void WriteReport(EXCEPTION_POINTERS* pointers) {
    HANDLE log = OpenLogForAppend(LogFilePath);
    if (log == INVALID_HANDLE_VALUE) return;
    // After the bound the report is written all the same: a lost report is worse than a mixed one.
    const bool locked = LockLog(log);
    ReportWriter(log, pointers, LogFilePath);
    if (locked) UnlockLog(log);
    CloseHandle(log);
}
}  // namespace

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* pointers) {
    if (InterlockedIncrement(&ReentryCount) == 0) {
        WriteReport(pointers);
        // The admitted entry never reopens the gate: an exception during process exit
        // (a module's unload code) must not write a second report.
    } else {
        InterlockedDecrement(&ReentryCount);
    }
    ExitProcess(kCrashExitCode);
}
