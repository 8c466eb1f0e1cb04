#include "handler/HangWatchWin.h"

#include <windows.h>

#include "base/GuardedCall.h"
#include "base/LockOwnerWin.h"
#include "handler/HandlerState.h"
#include "handler/MovableLogWin.h"
#include "handler/SessionFileWin.h"
#include "handler/WatchdogWin.h"
#include "process/ThreadFactsWin.h"
#include "report/CrashContext.h"
#include "report/WriteReportWin.h"

namespace zkexhand {

namespace {

// How long the watchdog waits for a window's answer. SMTO_ABORTIFHUNG gives up at once on a
// thread the system already counts as hung; the bound covers the rest, and keeps the watchdog's
// round near its second.
constexpr UINT kAnswerTimeoutMs = 500;
// How long a crash waits for a hang report under way before it writes its own all the same.
constexpr DWORD kHangReportWaitMs = 20000;
constexpr DWORD kPollMs = 5;

// One watched thread. Only its own thread claims, changes and frees an entry, and the watchdog
// frees one whose thread has ended; both under the entry's lock, which the watchdog only tries
// (a thread stopped inside WatchForHangs must not stop the watchdog) and holds for a few calls
// that never wait.
struct Watched {
    volatile LONG lock;
    DWORD thread;       // 0: the entry is free
    HANDLE handle;      // the thread's own, so that its id stays its own while it is watched
    ULONGLONG limitMs;  // seconds * 1000 in 64 bits: 4,000,000,000 s fit
    // The last proof of life (GetTickCount64): the registration, a heartbeat, a window's answer.
    volatile LONGLONG aliveAt;
    // The watchdog's own: the proof of life the last report was written after (a new report is
    // due only after a newer one), and the thread's window it last asked.
    LONGLONG reportedAfter;
    HWND window;
};
Watched Table[kWatchedCapacity];

volatile LONG HangReportBusy = 0;
volatile LONG HangReportsHeld = 0;

ULONGLONG Now() {
    return GetTickCount64();
}

bool TryLock(Watched& w) {
    return InterlockedCompareExchange(&w.lock, 1, 0) == 0;
}
// The watchdog holds an entry only for a few calls that never wait, so this spin ends.
void Lock(Watched& w) {
    while (!TryLock(w)) Sleep(0);
}
void Unlock(Watched& w) {
    InterlockedExchange(&w.lock, 0);
}

void SetAlive(Watched& w, ULONGLONG at) {
    InterlockedExchange64(&w.aliveAt, static_cast<LONGLONG>(at));
}
LONGLONG AliveAt(Watched& w) {
    return InterlockedCompareExchange64(&w.aliveAt, 0, 0);
}

Watched* FindOwn(DWORD thread) {
    for (Watched& w : Table) {
        if (w.thread == thread) return &w;
    }
    return nullptr;
}

void Free(Watched& w) {
    CloseHandle(w.handle);
    w.handle = nullptr;
    w.window = nullptr;
    w.thread = 0;
}

int Stop(DWORD thread) {
    Watched* w = FindOwn(thread);
    if (w == nullptr) return kContextNotFound;
    Lock(*w);
    if (w->thread == thread) Free(*w);
    Unlock(*w);
    return kContextKept;
}

int Start(DWORD thread, unsigned seconds) {
    const ULONGLONG limit = static_cast<ULONGLONG>(seconds) * 1000;
    if (Watched* w = FindOwn(thread)) {
        Lock(*w);
        if (w->thread == thread) {
            w->limitMs = limit;
            w->reportedAfter = 0;
            SetAlive(*w, Now());
            Unlock(*w);
            return kContextKept;
        }
        Unlock(*w);  // freed meanwhile: the thread had ended and its id came back to this one
    }
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &own,
                         SYNCHRONIZE | THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION,
                         FALSE, 0))
        return kContextRefused;
    for (Watched& w : Table) {
        if (w.thread != 0 || !TryLock(w)) continue;
        if (w.thread == 0) {
            w.handle = own;
            w.limitMs = limit;
            w.reportedAfter = 0;
            w.window = nullptr;
            SetAlive(w, Now());
            w.thread = thread;
            Unlock(w);
            return kContextKept;
        }
        Unlock(w);
    }
    CloseHandle(own);
    return kContextFull;
}

// A window the thread owns, for EnumThreadWindows.
BOOL CALLBACK TakeFirstWindow(HWND window, LPARAM found) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

enum class Answer { Alive, Silent, NoWindow, NotAsked };

// Asks the thread's window, when it has one. The window calls may allocate from the process heap
// and wait for the loader lock: while another thread holds either they are not made (the hung
// thread itself may hold it); the answer is then Silent when the watched thread is the holder
// (it is stuck in the heap or the loader), else NotAsked: this round says nothing of it. For a
// thread with no window its heartbeat alone counts.
Answer AskWindow(Watched& w, DWORD thread, HANDLE handle) {
    // A thread that never made a window call owns none: asking the window calls would only make
    // the watchdog a window thread, whose first call takes the process heap's lock many times.
    if (!ThreadUsesWindows(handle)) return Answer::NoWindow;
    const uint32_t heapOwner = OtherOwner(ProcessHeapLockOwner());
    const uint32_t loaderOwner = OtherOwner(LoaderLockOwner());
    if (heapOwner != 0 || loaderOwner != 0)
        return heapOwner == thread || loaderOwner == thread ? Answer::Silent : Answer::NotAsked;
    // The window last asked is kept while it stands and stays the thread's, so the list of the
    // thread's windows is made again only when it has none yet.
    if (w.window != nullptr && (!IsWindow(w.window) || GetWindowThreadProcessId(w.window, nullptr) != thread))
        w.window = nullptr;
    if (w.window == nullptr) EnumThreadWindows(thread, TakeFirstWindow, reinterpret_cast<LPARAM>(&w.window));
    if (w.window == nullptr) return Answer::NoWindow;
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(w.window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, kAnswerTimeoutMs,
                               &result) != 0
               ? Answer::Alive
               : Answer::Silent;
}

bool HangReportsHeldBack() {
    return InterlockedCompareExchange(&HangReportsHeld, 0, 0) != 0;
}

// One report at a time, even from a watchdog that a removal could not wait for beside the next
// installation's: both would write into the same static storage.
bool BeginHangReport() {
    if (InterlockedCompareExchange(&HangReportBusy, 1, 0) != 0) return false;
    if (!HangReportsHeldBack()) return true;
    InterlockedExchange(&HangReportBusy, 0);
    return false;
}

void EndHangReport() {
    InterlockedExchange(&HangReportBusy, 0);
}

// Stops the thread, and every other but the watchdog, writes the report and lets them all go on.
// The hung thread stays suspended through the report: whatever lock it holds stays held, and the
// report leaves out each step that would wait for it (as a crash's does for any thread).
void WriteHang(HANDLE thread, DWORD id, uint32_t seconds) {
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) return;
    CONTEXT context;
    CrashSite site = {{0, 0}, false};
    site.processGoesOn = true;
    if (TakeThreadContext(thread, &context, &site.stack)) {
        RunGuarded([&] { site.threads = &TakeThreadFacts(id); }, nullptr);
        RunGuarded(
            [&] {
                AppendReportToLog(
                    [&](MovableLog& place) { WriteHangReport(place, context, site, id, seconds); });
            },
            nullptr);
        ResumeTakenThreads();
    }
    ResumeThread(thread);
}

void ReportHang(HANDLE thread, DWORD id, uint32_t seconds) {
    if (!BeginHangReport()) return;
    if (LogFilePath[0] != '\0') {
        WriteHang(thread, id, seconds);
        MarkSession(SessionMark::kHung);
    }
    EndHangReport();
}

void Check(Watched& w) {
    if (w.thread == 0 || !TryLock(w)) return;
    const DWORD id = w.thread;
    const ULONGLONG limit = w.limitMs;
    HANDLE thread = nullptr;
    if (id == 0 || !DuplicateHandle(GetCurrentProcess(), w.handle, GetCurrentProcess(), &thread, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS)) {
        Unlock(w);
        return;
    }
    // A thread that ended without stopping its watch leaves the entry to the watchdog.
    if (WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) {
        Free(w);
        Unlock(w);
        CloseHandle(thread);
        return;
    }
    Unlock(w);
    const Answer answer = AskWindow(w, id, thread);
    if (answer == Answer::Alive) SetAlive(w, Now());
    const LONGLONG alive = AliveAt(w);
    const ULONGLONG silent = Now() - static_cast<ULONGLONG>(alive);
    if (answer != Answer::NotAsked && silent >= limit && alive != w.reportedAfter) {
        w.reportedAfter = alive;
        const ULONGLONG seconds = silent / 1000;
        ReportHang(thread, id, seconds > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds));
    }
    CloseHandle(thread);
}

}  // namespace

int WatchThisThread(unsigned seconds) {
    const DWORD thread = GetCurrentThreadId();
    return seconds == 0 ? Stop(thread) : Start(thread, seconds);
}

void BeatThisThread() {
    if (Watched* w = FindOwn(GetCurrentThreadId())) SetAlive(*w, Now());
}

void CheckWatchedThreads() {
    // A round can take a window's bound per watched thread; a crash must not wait for the rest.
    for (Watched& w : Table) {
        if (HangReportsHeldBack()) return;
        Check(w);
    }
}

void HoldHangReports() {
    InterlockedExchange(&HangReportsHeld, 1);
    if (GetCurrentThreadId() == WatchdogThreadId()) return;  // the report under way is this thread's
    const DWORD start = GetTickCount();
    while (InterlockedCompareExchange(&HangReportBusy, 0, 0) != 0 &&
           GetTickCount() - start < kHangReportWaitMs)
        Sleep(kPollMs);
}

}  // namespace zkexhand
