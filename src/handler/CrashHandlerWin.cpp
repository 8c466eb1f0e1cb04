#include "handler/CrashHandlerWin.h"

#include <new>

#include "base/CrashHeap.h"
#include "base/LockOwnerWin.h"
#include "handler/AbortHookWin.h"
#include "handler/EmergencySpaceWin.h"
#include "handler/HandlerState.h"
#include "handler/LogFileWin.h"
#include "handler/LogPath.h"
#include "handler/ReserveStackWin.h"
#include "handler/VectoredHandlerWin.h"
#include "handler/WatchdogWin.h"

#define ZKEXHAND_BUILDING
#include "ZKExHand.h"

char AppName[kPathCapacity];
char LogFilePath[kPathCapacity];
volatile long ReentryCount = -1;
volatile unsigned long ReportingThread = 0;

namespace {
LPTOP_LEVEL_EXCEPTION_FILTER PreviousFilter = nullptr;

// The host executable's full file name, or false when it cannot be had whole.
// GetModuleFileNameA leaves a full buffer unterminated when the path does not fit.
bool HostFileName(char (&name)[kPathCapacity]) {
    const DWORD length = GetModuleFileNameA(nullptr, name, kPathCapacity);
    if (length == 0 || length >= kPathCapacity) {
        name[0] = '\0';
        return false;
    }
    name[length] = '\0';
    return true;
}
}  // namespace

CrashHandler::CrashHandler(const char* appName) {
    // The report allocates from its own heap; make it now, while the process is sound.
    CrashHeapCreate();
    ReserveEmergencySpace();
    LearnProcessHeapLock();
    StartWatchdog();
    PreviousFilter = SetUnhandledExceptionFilter(CrashFilter);
    InstallAbortHooks();
    InstallVectoredHandler();
    RememberFinalHandler();
    LearnFloatingPointUnit();
    CopyAppName(appName, AppName, sizeof(AppName));
    char host[kPathCapacity];
    if (!HostFileName(host) || !MakeLogPath(host, AppName, LogFilePath, sizeof(LogFilePath))) {
        LogFilePath[0] = '\0';  // no log rather than one in a guessed place
    }
    PrepareLogFile(AppName, LogFilePath);
}

CrashHandler::~CrashHandler() {
    StopWatchdog();
    SetUnhandledExceptionFilter(PreviousFilter);
    PreviousFilter = nullptr;
    RemoveAbortHooks();
    RemoveVectoredHandler();
    ForgetLogFile();
    AppName[0] = '\0';
    LogFilePath[0] = '\0';
}

extern "C" {

ZKExceptionHandle __cdecl NewExceptionHandler(int /*reserved*/, const char* appName) {
    CrashHandler* handler = new (std::nothrow) CrashHandler(appName);
    return reinterpret_cast<ZKExceptionHandle>(handler);
}

void __cdecl DeleteExceptionHandler(ZKExceptionHandle handle) {
    if (handle == nullptr) return;
    delete reinterpret_cast<CrashHandler*>(handle);
}

}  // extern "C"
