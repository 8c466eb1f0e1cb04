#include "handler/WatchdogWin.h"

#include <cstdint>

#include "base/LockOwnerWin.h"
#include "handler/EnterCrashWin.h"
#include "handler/HandlerState.h"
#include "handler/HangWatchWin.h"

namespace zkexhand {

namespace {

// How long installation waits for the thread to be ready, and removal for the stopped thread
// to end: both happen at once, unless the loader lock is held elsewhere (a thread's start and
// its exit are announced to every DLL under that lock).
constexpr DWORD kStartWaitMs = 5000;
constexpr DWORD kStopWaitMs = 5000;
// The thread writes hang reports, which walk stacks with IMAGEHLP as a crash's report does on
// its reserve stack; a reservation, committed as it is used.
constexpr SIZE_T kStackSize = 1024 * 1024;
constexpr SIZE_T kEndingStackSize = 64 * 1024;
// How often it checks the threads watched for hangs.
constexpr DWORD kHangCheckMs = 1000;

// Manual reset, made once and kept: a thread that removal could not wait for may still be
// about to wait on it.
HANDLE WakeEvent = nullptr;
// Set by the thread once it is up and waits.
HANDLE ReadyEvent = nullptr;
HANDLE WatchThread = nullptr;
DWORD WatchThreadId = 0;
volatile LONG Crashed = 0;
unsigned Installations = 0;
// The thread writing the report, once the crash entry has named it.
HANDLE volatile ReportingThreadHandle = nullptr;
// How often the watchdog looks for that thread until it is named.
constexpr DWORD kNamePollMs = 5;

[[noreturn]] void EndReport(bool threadEnded) {
    CloseCutReport(threadEnded);
    TerminateProcess(GetCurrentProcess(), kCrashExitCode);
    ExitProcess(kCrashExitCode);
}

// Bounds the report: its thread's end ends the process at once, and so does the budget's.
[[noreturn]] void WatchReport() {
    const DWORD start = GetTickCount();
    for (DWORD spent = 0; spent < kWatchdogBudgetMs; spent = GetTickCount() - start) {
        HANDLE reporter = ReportingThreadHandle;
        if (reporter == nullptr) {
            Sleep(kNamePollMs);
            continue;
        }
        if (WaitForSingleObject(reporter, kWatchdogBudgetMs - spent) == WAIT_OBJECT_0) EndReport(true);
    }
    // A report that hangs is stopped first, so that its last line is the watchdog's.
    if (ReportingThreadHandle != nullptr) SuspendThread(ReportingThreadHandle);
    EndReport(false);
}

// module: the reference the thread holds on this library, so that its code stays mapped
// until the thread is out of it, even after a removal that could not wait.
DWORD WINAPI Watch(void* module) {
    DWORD woken = SignalObjectAndWait(ReadyEvent, WakeEvent, kHangCheckMs, FALSE);
    while (woken == WAIT_TIMEOUT) {
        CheckWatchedThreads();
        woken = WaitForSingleObject(WakeEvent, kHangCheckMs);
    }
    if (InterlockedCompareExchange(&Crashed, 0, 0) != 0) WatchReport();
    FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

DWORD WINAPI EndAtOnce(void*) {
    return 0;
}

// Under Wine a thread's end loads the system's unwinding library the first time any thread
// of the process ends; when that first end comes at the crash's exit, after the host used
// up its address space, the load fails and Wine aborts the process with a code of its own.
// One thread that starts and ends here has it loaded while there is room. Wine signals an
// ending thread's handle before that end has run its course (the library is loaded after),
// but each thread's end first waits until the thread that ended before it is wholly gone: a
// second thread's handle, once signalled, proves the first one's end done. Each wait is bounded.
void EndOneThread() {
    for (int i = 0; i < 2; ++i) {
        HANDLE thread = CreateThread(nullptr, kEndingStackSize, EndAtOnce, nullptr,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread == nullptr) return;
        const bool ended = WaitForSingleObject(thread, kStartWaitMs) == WAIT_OBJECT_0;
        CloseHandle(thread);
        if (!ended) return;
    }
}

bool HoldsLoaderLock() {
    return LoaderLockOwner() == GetCurrentThreadId();
}

}  // namespace

bool StartWatchdog() {
    ++Installations;
    if (WatchThread != nullptr) return true;
    if (WakeEvent == nullptr) WakeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ReadyEvent == nullptr) ReadyEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (WakeEvent == nullptr || ReadyEvent == nullptr) return false;
    ResetEvent(WakeEvent);
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&Watch), &self))
        return false;
    WatchThread =
        CreateThread(nullptr, kStackSize, Watch, self, STACK_SIZE_PARAM_IS_A_RESERVATION, &WatchThreadId);
    if (WatchThread == nullptr) {
        FreeLibrary(self);
        return false;
    }
    // A thread's start allocates from the process heap; it must be done before the host can
    // break that heap and crash. Installation from a DLL's entry point holds the loader lock,
    // under which the thread cannot start: it starts when that returns.
    if (!HoldsLoaderLock()) {
        WaitForSingleObject(ReadyEvent, kStartWaitMs);
        EndOneThread();
    }
    return true;
}

void StopWatchdog() {
    if (Installations == 0 || --Installations > 0 || WatchThread == nullptr) return;
    SetEvent(WakeEvent);
    // Removal from a DLL's entry point holds the loader lock: the thread cannot end before
    // that returns, and its reference keeps this code mapped until it has.
    if (!HoldsLoaderLock()) WaitForSingleObject(WatchThread, kStopWaitMs);
    CloseHandle(WatchThread);
    WatchThread = nullptr;
    WatchThreadId = 0;
}

void WakeWatchdog() {
    InterlockedExchange(&Crashed, 1);
    if (WakeEvent != nullptr) SetEvent(WakeEvent);
}

void WatchReportingThread() {
    HANDLE thread = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread,
                        SYNCHRONIZE | THREAD_SUSPEND_RESUME, FALSE, 0))
        ReportingThreadHandle = thread;
}

bool ReportingThreadEnded() {
    HANDLE reporter = ReportingThreadHandle;
    return reporter != nullptr && WaitForSingleObject(reporter, 0) == WAIT_OBJECT_0;
}

DWORD WatchdogThreadId() {
    return WatchThread != nullptr ? WatchThreadId : 0;
}

}  // namespace zkexhand
