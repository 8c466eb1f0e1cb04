#include "handler/CrashHandlerWin.h"

#include <new>

#include "base/CrashHeap.h"
#include "base/LockOwnerWin.h"
#include "base/WideTextWin.h"
#include "handler/EmergencySpaceWin.h"
#include "handler/EnterCrashWin.h"
#include "handler/HandlerState.h"
#include "handler/HangWatchWin.h"
#include "handler/LogFileWin.h"
#include "handler/LogPath.h"
#include "handler/ReserveStackWin.h"
#include "handler/RuntimeHooksWin.h"
#include "handler/SessionFileWin.h"
#include "handler/VectoredHandlerWin.h"
#include "handler/WatchdogWin.h"
#include "process/ModulePathWin.h"
#include "report/CrashContext.h"

#define ZKEXHAND_BUILDING
#include "ZKExHand.h"

namespace zkexhand {

char AppName[kPathCapacity];
char LogFilePath[kPathCapacity];
volatile long ReentryCount = -1;
volatile unsigned long ReportingThread = 0;

namespace {
LPTOP_LEVEL_EXCEPTION_FILTER PreviousFilter = nullptr;

// The host executable's full file name as the report writes paths (escapes for what the
// ANSI code page cannot hold), or false when it cannot be had whole. GetModuleFileNameW
// leaves a full buffer unterminated when the path does not fit.
bool HostFileName(char (&name)[kPathCapacity]) {
    WCHAR wide[kPathCapacity];
    const DWORD length = GetModuleFileNameW(nullptr, wide, kPathCapacity);
    name[0] = '\0';
    if (length == 0 || length >= kPathCapacity) return false;
    return WideToReportText(wide, length, name, sizeof(name)) != 0;
}
}  // namespace

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* pointers) {
    EnterCrash(pointers, false);
}

CrashHandler::CrashHandler(const char* appName) {
    // The report allocates from its own heap; make it now, while the process is sound.
    CrashHeapCreate();
    ReserveEmergencySpace();
    LearnProcessHeapLock();
    LearnModulePaths();
    StartWatchdog();
    PreviousFilter = SetUnhandledExceptionFilter(CrashFilter);
    InstallRuntimeHooks();
    InstallVectoredHandler();
    RememberFinalHandler();
    LearnFloatingPointUnit();
    CopyAppName(appName, AppName, sizeof(AppName));
    char host[kPathCapacity];
    if (!HostFileName(host) || !MakeLogPath(host, AppName, LogFilePath, sizeof(LogFilePath))) {
        LogFilePath[0] = '\0';  // no log rather than one in a guessed place
    }
    PrepareLogFile(LogFilePath);
    BeginSession(LogFilePath);
}

// Nothing is taken down under a report: removal waits for one under way, and one that comes
// during removal waits for it.
CrashHandler::~CrashHandler() {
    if (!HoldGateForRemoval()) return;
    StopWatchdog();
    SetUnhandledExceptionFilter(PreviousFilter);
    PreviousFilter = nullptr;
    RemoveRuntimeHooks();
    RemoveVectoredHandler();
    EndSession();
    ForgetLogFile();
    ForgetModulePaths();
    AppName[0] = '\0';
    LogFilePath[0] = '\0';
    ReleaseGateAfterRemoval();
}

}  // namespace zkexhand

static_assert(ZKEXHAND_KEPT == zkexhand::kContextKept && ZKEXHAND_CUT == zkexhand::kContextCut &&
                  ZKEXHAND_UNREADABLE == zkexhand::kContextUnreadable &&
                  ZKEXHAND_REFUSED == zkexhand::kContextRefused && ZKEXHAND_FULL == zkexhand::kContextFull &&
                  ZKEXHAND_NOT_FOUND == zkexhand::kContextNotFound,
              "the header's results are the store's");

// The exports stand outside the project's namespace, under their C names.
extern "C" {

ZKExceptionHandle __cdecl NewExceptionHandler(int /*reserved*/, const char* appName) {
    auto* handler = new (std::nothrow) zkexhand::CrashHandler(appName);
    return reinterpret_cast<ZKExceptionHandle>(handler);
}

void __cdecl DeleteExceptionHandler(ZKExceptionHandle handle) {
    if (handle == nullptr) return;
    delete reinterpret_cast<zkexhand::CrashHandler*>(handle);
}

int __cdecl SetCrashAnnotation(const char* key, const char* value) {
    return zkexhand::SetAnnotation(key, value);
}

int __cdecl AddCrashBreadcrumb(const char* text) {
    return zkexhand::AddBreadcrumb(text);
}

int __cdecl AttachCrashFile(const char* path, unsigned tailBytes) {
    return zkexhand::AttachFile(path, tailBytes);
}

int __cdecl WatchForHangs(unsigned seconds) {
    return zkexhand::WatchThisThread(seconds);
}

void __cdecl HangHeartbeat(void) {
    zkexhand::BeatThisThread();
}

}  // extern "C"
