// A host whose threads stop answering for a while and go on: the reporter watches them and
// writes hang reports while the process runs. Each wait happens in LoadSettings, so that every
// hang report's stack reads WaitForSingleObject under it. Frame pointers kept.
//
//   HangHost <case> <appName>
//
//   window     main owns a window and watches itself (2 s); after a second of messages it
//              blocks for twice the limit, then answers again for a few seconds
//   heartbeat  a worker watches itself (2 s) and beats; it stops beating for twice the limit,
//              then beats again for a few seconds
//   early      the same on main, which asks to be watched before it installs the reporter
//   two-hangs  the heartbeat case twice over: a thread that answered again and hangs again
//   hang-crash the heartbeat case; once the hang is reported, main crashes (FaultThroughNull)
//   heap-lock  the heartbeat case, the worker holding the process heap's lock while it is silent
//   peb-lock   the same holding the PEB's lock (RtlAcquirePebLock), which opening a file by its
//              path takes
//   loader-lock the same holding the loader lock (LdrLockLoaderLock)
//   stranger   a worker watched (2 s) waits for twice the limit while an unwatched thread beats
//              all that time: its beats are no one's
//   stop       a worker watched (1 s) stops its watch, then stays silent for three seconds
//   huge       a worker watched with 4,000,000,000 s stays silent for three seconds
//   many       80 threads each ask to be watched at once: 64 are, the others are refused as
//              full; once they have ended their entries are free again; exit 0 when so
//
// Exit 0 when the run went as the case says (a refused call ends it with 10 and up).
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "HostReporter.h"
#include "ThreeDeepFault.h"

namespace {

using WatchFn = int(__cdecl*)(unsigned);
using BeatFn = void(__cdecl*)();
WatchFn g_watch = nullptr;
BeatFn g_beat = nullptr;

constexpr int kKept = 0, kFull = -3, kNotFound = -4;
constexpr unsigned kLimitSeconds = 2;
constexpr DWORD kHangMs = 2 * kLimitSeconds * 1000;
// How long the host goes on answering after a hang: past a round of the watchdog, so that a
// second report, were one due, would be written before the host ends.
constexpr DWORD kAfterMs = 3000;

void Bind() {
    g_watch = reinterpret_cast<WatchFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(ReporterModule(), "WatchForHangs")));
    g_beat = reinterpret_cast<BeatFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(ReporterModule(), "HangHeartbeat")));
    if (g_watch == nullptr || g_beat == nullptr) ExitProcess(5);
}

void Require(bool ok, int code) {
    if (!ok) ExitProcess(static_cast<UINT>(code));
}

HANDLE g_never = nullptr;  // never set: every wait on it runs out

__attribute__((noinline)) void LoadSettings(DWORD ms) {
    WaitForSingleObject(g_never, ms);
}

void BeatFor(DWORD ms) {
    for (const DWORD start = GetTickCount(); GetTickCount() - start < ms;) {
        g_beat();
        Sleep(50);
    }
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    return DefWindowProcA(window, message, w, l);
}

void PumpFor(DWORD ms) {
    for (const DWORD start = GetTickCount(); GetTickCount() - start < ms;) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

int RunWindow() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "HangHostWindow";
    Require(RegisterClassA(&windowClass) != 0, 20);
    HWND window = CreateWindowA("HangHostWindow", "HangHost", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                nullptr, windowClass.hInstance, nullptr);
    Require(window != nullptr, 21);
    Require(g_watch(kLimitSeconds) == kKept, 10);
    PumpFor(1000);
    LoadSettings(kHangMs);
    PumpFor(kAfterMs);
    DestroyWindow(window);
    return 0;
}

// What a silent worker holds while it is silent.
enum class Held { Nothing, HeapLock, PebLock, LoaderLock };
Held g_held = Held::Nothing;

using PebLockFn = void(NTAPI*)();

PebLockFn NtdllEntry(const char* name) {
    return reinterpret_cast<PebLockFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), name)));
}

// Takes what the case says and keeps it while it waits; bound before, so that nothing it calls
// meanwhile needs the lock.
void SilentWhileHolding() {
    const PebLockFn acquire = NtdllEntry("RtlAcquirePebLock"), release = NtdllEntry("RtlReleasePebLock");
    using LockLoaderFn = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
    using UnlockLoaderFn = LONG(NTAPI*)(ULONG, ULONG_PTR);
    const auto lockLoader = reinterpret_cast<LockLoaderFn>(NtdllEntry("LdrLockLoaderLock"));
    const auto unlockLoader = reinterpret_cast<UnlockLoaderFn>(NtdllEntry("LdrUnlockLoaderLock"));
    Require(g_held != Held::PebLock || (acquire != nullptr && release != nullptr), 24);
    Require(g_held != Held::LoaderLock || (lockLoader != nullptr && unlockLoader != nullptr), 24);
    ULONG disposition = 0;
    ULONG_PTR cookie = 0;
    if (g_held == Held::HeapLock) Require(HeapLock(GetProcessHeap()) != FALSE, 25);
    if (g_held == Held::PebLock) acquire();
    if (g_held == Held::LoaderLock) Require(lockLoader(0, &disposition, &cookie) == 0, 25);
    LoadSettings(kHangMs);
    if (g_held == Held::HeapLock) HeapUnlock(GetProcessHeap());
    if (g_held == Held::PebLock) release();
    if (g_held == Held::LoaderLock) unlockLoader(0, cookie);
}

// A watched worker: beats, goes silent in LoadSettings, beats again; `times` over.
DWORD WINAPI SilentWorker(void* times) {
    Require(g_watch(kLimitSeconds) == kKept, 10);
    for (int i = 0; i < static_cast<int>(reinterpret_cast<INT_PTR>(times)); ++i) {
        BeatFor(1000);
        SilentWhileHolding();
        BeatFor(kAfterMs);
    }
    Require(g_watch(0) == kKept, 11);
    return 0;
}

int RunWorker(int times) {
    HANDLE worker = CreateThread(nullptr, 0, SilentWorker,
                                 reinterpret_cast<void*>(static_cast<INT_PTR>(times)), 0, nullptr);
    Require(worker != nullptr, 22);
    WaitForSingleObject(worker, INFINITE);
    return 0;
}

// Whether the host's log holds a byte within the bound.
bool LogGrows(const char* appName, DWORD boundMs) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    char* slash = std::strrchr(path, '\\');
    if (length == 0 || slash == nullptr) return false;
    lstrcpyA(slash + 1, appName);
    lstrcatA(path, ".ZKE");
    for (const DWORD start = GetTickCount(); GetTickCount() - start < boundMs; Sleep(50)) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExA(path, GetFileExInfoStandard, &data) && data.nFileSizeLow > 0) return true;
    }
    return false;
}

int RunHangThenCrash(const char* appName) {
    HANDLE worker = CreateThread(nullptr, 0, SilentWorker, reinterpret_cast<void*>(1), 0, nullptr);
    Require(worker != nullptr, 22);
    Require(LogGrows(appName, 30000), 23);
    // The report is under way or written: the crash's report comes after it, whole.
    CrashThreeDeep();
    return 0;
}

DWORD WINAPI Stranger(void*) {
    BeatFor(kHangMs + 1000);
    return 0;
}

DWORD WINAPI WatchedSilent(void*) {
    Require(g_watch(kLimitSeconds) == kKept, 10);
    HANDLE stranger = CreateThread(nullptr, 0, Stranger, nullptr, 0, nullptr);
    Require(stranger != nullptr, 22);
    LoadSettings(kHangMs);
    WaitForSingleObject(stranger, INFINITE);
    BeatFor(kAfterMs);
    return 0;
}

DWORD WINAPI StopsWatching(void*) {
    Require(g_watch(1) == kKept, 10);
    Require(g_watch(0) == kKept, 11);
    Require(g_watch(0) == kNotFound, 12);
    LoadSettings(3000);
    return 0;
}

DWORD WINAPI HugeLimit(void*) {
    Require(g_watch(4000000000u) == kKept, 10);
    LoadSettings(3000);
    return 0;
}

int RunThread(LPTHREAD_START_ROUTINE routine) {
    HANDLE worker = CreateThread(nullptr, 0, routine, nullptr, 0, nullptr);
    Require(worker != nullptr, 22);
    WaitForSingleObject(worker, INFINITE);
    return 0;
}

constexpr int kManyThreads = 80;
constexpr LONG kCapacity = 64;
volatile LONG g_kept = 0, g_full = 0, g_other = 0;
HANDLE g_release = nullptr;

DWORD WINAPI AsksToBeWatched(void* start) {
    WaitForSingleObject(static_cast<HANDLE>(start), INFINITE);
    const int result = g_watch(600);
    InterlockedIncrement(result == kKept ? &g_kept : result == kFull ? &g_full : &g_other);
    // A watched thread that beats while it waits; it ends with its watch still on.
    while (WaitForSingleObject(g_release, 100) == WAIT_TIMEOUT) g_beat();
    return 0;
}

int RunMany() {
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[kManyThreads];
    for (HANDLE& t : threads) {
        t = CreateThread(nullptr, 64 * 1024, AsksToBeWatched, start, STACK_SIZE_PARAM_IS_A_RESERVATION,
                         nullptr);
        Require(t != nullptr, 22);
    }
    SetEvent(start);
    while (g_kept + g_full + g_other < kManyThreads) Sleep(10);
    Require(g_kept == kCapacity && g_full == kManyThreads - kCapacity && g_other == 0, 13);
    SetEvent(g_release);
    WaitForMultipleObjects(kManyThreads, threads, TRUE, INFINITE);
    // The watchdog frees the entries of ended threads in its next rounds.
    for (int round = 0; g_watch(600) != kKept; ++round) {
        Require(round < 100, 14);
        Sleep(100);
    }
    Require(g_watch(0) == kKept, 15);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const char* mode = argv[1];
    const char* appName = argv[2];
    g_never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Bind();
    const bool early = std::strcmp(mode, "early") == 0;
    if (early) Require(g_watch(kLimitSeconds) == kKept, 10);
    void* handle = InstallReporter(appName);
    int result = 2;
    if (early) {
        BeatFor(1000);
        LoadSettings(kHangMs);
        BeatFor(kAfterMs);
        result = 0;
    }
    if (std::strcmp(mode, "window") == 0) result = RunWindow();
    if (std::strcmp(mode, "heartbeat") == 0) result = RunWorker(1);
    if (std::strcmp(mode, "two-hangs") == 0) result = RunWorker(2);
    if (std::strcmp(mode, "heap-lock") == 0) {
        g_held = Held::HeapLock;
        result = RunWorker(1);
    }
    if (std::strcmp(mode, "loader-lock") == 0) {
        g_held = Held::LoaderLock;
        result = RunWorker(1);
    }
    if (std::strcmp(mode, "peb-lock") == 0) {
        g_held = Held::PebLock;
        result = RunWorker(1);
    }
    if (std::strcmp(mode, "hang-crash") == 0) result = RunHangThenCrash(appName);
    if (std::strcmp(mode, "stranger") == 0) result = RunThread(WatchedSilent);
    if (std::strcmp(mode, "stop") == 0) result = RunThread(StopsWatching);
    if (std::strcmp(mode, "huge") == 0) result = RunThread(HugeLimit);
    if (std::strcmp(mode, "many") == 0) result = RunMany();
    RemoveReporter(handle);
    return result;
}
