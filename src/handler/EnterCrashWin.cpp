#include "handler/EnterCrashWin.h"

#include "base/FaultInjection.h"
#include "base/GuardedCall.h"
#include "base/LockOwnerWin.h"
#include "base/ReportFormat.h"
#include "handler/EmergencySpaceWin.h"
#include "handler/HandlerState.h"
#include "handler/HangWatchWin.h"
#include "handler/LogFileWin.h"
#include "handler/MovableLogWin.h"
#include "handler/ReserveStackWin.h"
#include "handler/RuntimeHooksWin.h"
#include "handler/SessionFileWin.h"
#include "handler/WatchdogWin.h"
#include "process/SystemFactsWin.h"
#include "report/WriteReportWin.h"

namespace zkexhand {

namespace {

// How long another crashing thread waits for the admitted report before it ends the process
// itself: past the watchdog's budget (the log lock's bound and the report's time after it),
// since the watchdog ends a report that hangs. The wait must end all the same:
// without a watchdog thread, nothing else would end a report that waits for a lock the waiting
// thread holds (loader, heap).
constexpr DWORD kOtherThreadWaitMs = kWatchdogBudgetMs + 10000;

// What the report needs to know besides the exception pointers; the crashed thread's stack
// is taken before the report moves to the reserve stack.
CrashSite Site = {{0, 0}, false};

// The report's place while it is written, once it holds a byte: the watchdog closes it when the
// report cannot (its thread was killed, or it hangs).
MovableLog* volatile OpenPlace = nullptr;

// Removal holds the gate with this value; entries that come meanwhile add to it.
constexpr long kRemovalHolds = 0x40000000;
// How long an entry waits for a removal under way: past the watchdog's stop wait, the longest
// step of a removal.
constexpr DWORD kRemovalWaitMs = 10000;
constexpr DWORD kPollMs = 1;
// How long the closing line may take to write.
constexpr DWORD kClosingWaitMs = 2000;

void WriteReportToLog(EXCEPTION_POINTERS* pointers) {
    AppendReportToLog([pointers](MovableLog& place) {
        InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&OpenPlace), &place);
        WriteReport(place, pointers, AppName, Site);
        InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&OpenPlace), nullptr);
    });
}

// Whether every heap of the process passes the heap manager's own check; at most kMaxHeaps.
bool HeapsValidate() {
    constexpr DWORD kMaxHeaps = 64;
    HANDLE heaps[kMaxHeaps];
    const DWORD count = GetProcessHeaps(kMaxHeaps, heaps);
    if (count == 0 || count > kMaxHeaps) return false;
    for (DWORD i = 0; i < count; ++i) {
        if (!HeapValidate(heaps[i], 0, nullptr)) return false;
    }
    return true;
}

// The report and the way out; never returns. The report guards each of its sections; these
// guards are for the steps around them, so that any fault ends that step, not the process
// with the fault's own code (under Wine a fault inside the filter does not come back to it).
void ReportThenEnd(EXCEPTION_POINTERS* pointers) {
    // A hang report under way is written whole first: it holds the log and the report's storage.
    HoldHangReports();
    // Before anything else: from here on no other thread can end the process, unload a module
    // or free what the report reads.
    RunGuarded([] { Site.threads = &TakeThreadFacts(WatchdogThreadId()); }, nullptr);
    // The address space as the crash left it, then the space kept back for the report's
    // callees is given back before any of them runs.
    TakeAddressSpaceFacts();
    ReleaseEmergencySpace();
    if (Site.abortCalled) {
        RunGuarded(
            [&] { PlaceAtRuntimeCaller(*pointers->ExceptionRecord, *pointers->ContextRecord, Site.stack); },
            nullptr);
    }
    RunGuarded([&] { WriteReportToLog(pointers); }, nullptr);
    RunGuarded([] { MarkSession(SessionMark::kCrashed); }, nullptr);
    ZKE_INJECTION_POINT("reported");
    // ExitProcess runs the modules' unload code under the loader lock, and much of that code
    // allocates from the process heap: with either lock held by another thread it would wait
    // for the watchdog, so the process ends at once then.
    if (OtherOwner(LoaderLockOwner()) != 0 || OtherOwner(ProcessHeapLockOwner()) != 0)
        TerminateProcess(GetCurrentProcess(), kCrashExitCode);
    // The same for a heap the crash broke: unload code that frees on it can loop inside the
    // heap manager, and ExitProcess has ended the watchdog by then.
    bool heapsSound = false;
    RunGuarded([&] { heapsSound = HeapsValidate(); }, nullptr);
    if (!heapsSound) TerminateProcess(GetCurrentProcess(), kCrashExitCode);
    // The admitted entry never reopens the gate: an exception during process exit
    // (a module's unload code) must not write a second report. Unload code can fault on what
    // the crash broke (a process heap with overwritten block headers); the process still ends
    // with the crash code then.
    RunGuarded([] { ExitProcess(kCrashExitCode); }, nullptr);
    TerminateProcess(GetCurrentProcess(), kCrashExitCode);
}

// Runs on the reserve stack: the process also ends from there, since the unload code that
// ExitProcess runs needs stack too. Its guard is the reserve chain's last record of ours, so a
// fault outside every step's guard ends the process with the crash code too. The symbol work
// can break more than the heap: under Wine it has left the C runtime's code unmapped after
// the report, and the lock checks' memcpy then faulted.
// Beyond this record lies only the copy of the thread's final record, which keeps the chain
// valid but must never be called: its handler takes the record for the system's larger frame
// and reads on past the two words copied.
void ReportAndExit(void* argument) {
    RunGuarded([argument] { ReportThenEnd(static_cast<EXCEPTION_POINTERS*>(argument)); }, nullptr);
    TerminateProcess(GetCurrentProcess(), kCrashExitCode);
}

// Another entry while a report is under way. On the reporting thread the report or the way out
// faulted: the process ends at once, not through a second ExitProcess inside the first. Another
// thread waits for the report, which ends the process; when the reporting thread has ended
// instead (killed), it waits no longer.
[[noreturn]] void EndBesideReport() {
    if (GetCurrentThreadId() == ReportingThread) TerminateProcess(GetCurrentProcess(), kCrashExitCode);
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < kOtherThreadWaitMs && !ReportingThreadEnded()) Sleep(kPollMs * 10);
    if (ReportingThreadEnded()) CloseCutReport(true);
    TerminateProcess(GetCurrentProcess(), kCrashExitCode);
    ExitProcess(kCrashExitCode);
}

// Admits the first entry of the process; every other one ends the process. An entry that meets
// a removal under way waits for it to end (bounded) and tries again: the state it then finds is
// what the removal left (an empty log path writes no log).
void Admit() {
    for (const DWORD start = GetTickCount();;) {
        const long entered = InterlockedIncrement(&ReentryCount);
        if (entered == 0) return;
        InterlockedDecrement(&ReentryCount);
        if (entered < kRemovalHolds / 2 || GetTickCount() - start >= kRemovalWaitMs) EndBesideReport();
        Sleep(kPollMs);
    }
}

}  // namespace

void CloseCutReport(bool threadEnded) {
    // The watchdog and a later crash may both come here once the reporting thread has ended:
    // one writes the line, the other waits until it is written before it ends the process.
    static volatile LONG closing = 0;
    static volatile LONG closed = 0;
    if (InterlockedExchange(&closing, 1) != 0) {
        for (const DWORD start = GetTickCount(); closed == 0 && GetTickCount() - start < kClosingWaitMs;)
            Sleep(kPollMs);
        return;
    }
    MovableLog* place = static_cast<MovableLog*>(
        InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&OpenPlace), nullptr));
    if (place != nullptr) place->CloseCut(threadEnded ? kThreadEndedLine : kOutOfTimeLine);
    // The process ends right after: the cut report's session ended in a crash all the same.
    MarkSession(SessionMark::kCrashed);
    InterlockedExchange(&closed, 1);
}

bool HoldGateForRemoval() {
    // A removal from inside the report (a handler that the report's own exceptions reach) must
    // neither wait for itself nor take away what the report uses.
    if (ReportingThread == GetCurrentThreadId()) return false;
    // A report under way never gives the gate back (it ends the process); another removal does.
    for (const DWORD start = GetTickCount();;) {
        if (InterlockedCompareExchange(&ReentryCount, kRemovalHolds, -1) == -1) return true;
        if (GetTickCount() - start >= kOtherThreadWaitMs) return false;
        Sleep(kPollMs * 10);
    }
}

void ReleaseGateAfterRemoval() {
    InterlockedExchangeAdd(&ReentryCount, -1 - kRemovalHolds);
}

// Keeps its own frame small: after a stack overflow only a few KiB are left here, and the
// report itself runs on the reserve stack.
void EnterCrash(EXCEPTION_POINTERS* pointers, bool abortCalled) {
    // The context holds the floating-point state at the fault; from here on the units must not
    // fault again on what the crashed code left pending or unmasked.
    ClearFloatingPointState();
    // Before anything that may wait: from here on the watchdog bounds the report, its log
    // lock and the process's exit.
    WakeWatchdog();
    Admit();
    ReportingThread = GetCurrentThreadId();
    WatchReportingThread();
    void *limit = nullptr, *base = nullptr;
    CurrentStackBounds(&limit, &base);
    Site = CrashSite{StackBounds{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(limit)),
                                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base))},
                     abortCalled};
    RunOnReserveStack(ReportAndExit, pointers);
    ExitProcess(kCrashExitCode);  // not reached: the report ends the process
}

}  // namespace zkexhand
