#pragma once

#include <windows.h>

#include "handler/LogFileWin.h"

namespace zkexhand {

// The library's one thread. Until a crash it checks the threads watched for hangs once a
// second and writes their reports (handler/HangWatchWin.h). A report can hang for good: a
// callee waits on a lock that the fault left held, or on the loader or heap lock that another
// thread holds. Only another thread can end the process then, and one created at crash time
// would not even start while the loader lock is held, so the thread is made at installation
// and waits until the crash entry wakes it.

// How long a woken watchdog gives the report before it ends the process with the crash code:
// the log lock's bound, and the report's own time after it.
constexpr DWORD kWatchdogDelayMs = 30000;
constexpr DWORD kWatchdogBudgetMs = kLogLockTimeoutMs + kWatchdogDelayMs;

// At installation: starts the thread unless one is running, and waits until it is up (its
// start allocates from the process heap, which the host may break before it crashes).
// Installations are counted; the thread stays until the last of them is removed. False when
// the thread cannot be made (a report then has no bound).
bool StartWatchdog();

// At removal: the last one stops the thread and waits for it to end, up to a bound.
void StopWatchdog();

// From the crash entry, first of all: from now on the process has kWatchdogBudgetMs to end
// before the watchdog ends it (with the crash code, like every other way out of a crash).
void WakeWatchdog();

// From the admitted crash entry, on the thread that writes the report: the watchdog watches it
// too. When that thread ends before the process (the application killed it), the watchdog
// closes the report as cut and ends the process at once; when the budget runs out, it stops
// the thread and does the same.
void WatchReportingThread();

// Whether the thread that WatchReportingThread named has ended.
bool ReportingThreadEnded();

// The thread's id while it runs, else 0: a report leaves the library's own thread out.
DWORD WatchdogThreadId();

}  // namespace zkexhand
