// A host whose crash races the end of its own process: another thread ends it, the crashing
// thread is killed, the handler is removed, or the way out of the crash faults. Built as an
// application would be (DWARF 4, build id, static runtime), frame pointers kept. Each crash
// happens in a function of its own and its caller.
//
//   EndingHost <case> <appName> [number]
//
//   exit-at <ms>, return-at <ms>  a worker crashes; main calls ExitProcess(7) / returns 7 that
//                                 long after the crash (its fault's first vectored handler)
//   return-to-zero, jump-to <hex> code returns to 0 / jumps to the address, two words pushed
//   noncontinuable                a frame handler continues a noncontinuable exception
//   what-faults                   an uncaught exception whose what() gives 0x10
//   null-write                    a plain write through null in main's callee
//   kill-then-crash <bytes>       a watchdog thread (which holds the process heap's lock, so the
//                                 report lets it go on) kills the crashing thread once the log
//                                 holds that many bytes, then crashes itself (run in the host's
//                                 folder, with no log there before)
//   race-removal <us>             main removes the handler that long after a worker crashes;
//                                 once removal has returned it sets the first byte of the
//                                 mapping Local\<appName> to 1
//   all-crash                     every worker crashes at once while another calls ExitProcess
//   vectored-removal              what() raises; the host's vectored handler removes the
//                                 handler and continues
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "HostReporter.h"
#include "ThreeDeepFault.h"

namespace {

HANDLE g_crashing = nullptr;  // set just before a worker faults
HANDLE g_worker = nullptr;
void* g_handle = nullptr;
DWORD g_number = 0;

DWORD WINAPI CrashingWorker(void*) {
    SetEvent(g_crashing);
    CallerOfFault();
    return 0;
}

// Set when the worker's fault reaches the first vectored handler, the host's own: the moment of
// the crash, which a signal set before the fault only comes near under load (the worker may not
// run again for longer than the delay measured from that signal).
HANDLE g_faulted = nullptr;
DWORD g_mainThread = 0;
LONG CALLBACK NoteFault(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
        GetCurrentThreadId() != g_mainThread)
        SetEvent(g_faulted);
    return EXCEPTION_CONTINUE_SEARCH;
}

void StartWorker() {
    g_crashing = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_worker = CreateThread(nullptr, 0, CrashingWorker, nullptr, 0, nullptr);
    WaitForSingleObject(g_crashing, INFINITE);
}

// Code that returns to 0: the return address is overwritten before the return.
__attribute__((noinline)) void ReturnToZero() {
    static_cast<void* volatile*>(__builtin_frame_address(0))[1] = nullptr;
}
__attribute__((noinline)) void CallerOfReturn() {
    ReturnToZero();
    __asm__ volatile("");
}
__attribute__((noinline)) void OuterOfReturn() {
    CallerOfReturn();
    __asm__ volatile("");
}

// A jump, not a call, to a bad address with two words pushed on the way.
__attribute__((noinline)) void JumpToBad(uintptr_t target) {
    __asm__ volatile("pushl $0x11111111\n\tpushl $0x22222222\n\tjmp *%0" : : "r"(target) : "memory");
}
__attribute__((noinline)) void CallerOfJump(uintptr_t target) {
    JumpToBad(target);
    __asm__ volatile("");
}

// A frame handler that continues the exception: the system raises a noncontinuable one anew.
EXCEPTION_DISPOSITION __cdecl ContinueIt(EXCEPTION_RECORD* record, void*, CONTEXT*, void*) {
    return record->ExceptionCode == 0xE0000001 ? ExceptionContinueExecution : ExceptionContinueSearch;
}
struct ChainRecord {
    ChainRecord* next;
    void* handler;
};
__attribute__((noinline)) void RaiseNoncontinuable() {
    ChainRecord record{nullptr, reinterpret_cast<void*>(&ContinueIt)};
    __asm__ volatile("movl %%fs:0, %0" : "=r"(record.next));
    __asm__ volatile("movl %0, %%fs:0" : : "r"(&record) : "memory");
    RaiseException(0xE0000001, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    __asm__ volatile("movl %0, %%fs:0" : : "r"(record.next) : "memory");
}
__attribute__((noinline)) void CallerOfRaise() {
    RaiseNoncontinuable();
    __asm__ volatile("");
}

struct BadWhat : std::exception {
    const char* what() const noexcept override { return reinterpret_cast<const char*>(0x10); }
};
__attribute__((noinline)) void ThrowBadWhat() {
    throw BadWhat();
}
__attribute__((noinline)) void CallerOfThrow() {
    ThrowBadWhat();
    __asm__ volatile("");
}

// The host's own waits are bounded too: a host that hangs would read as a report that hangs.
constexpr DWORD kHostWaitMs = 10000;
HANDLE g_started = nullptr;  // set once the worker's start is over
HANDLE g_go = nullptr;
char g_log[MAX_PATH];
DWORD WINAPI CrashWhenGo(void*) {
    SetEvent(g_started);
    if (WaitForSingleObject(g_go, kHostWaitMs) != WAIT_OBJECT_0) return 0;
    SetEvent(g_crashing);
    CallerOfFault();
    return 0;
}
DWORD WINAPI KillThenCrash(void*) {
    // A thread's start allocates from the process heap: the worker started late (under load)
    // would wait for this thread's lock, and never crash.
    if (WaitForSingleObject(g_started, kHostWaitMs) != WAIT_OBJECT_0) return 0;
    HeapLock(GetProcessHeap());
    SetEvent(g_go);
    WaitForSingleObject(g_crashing, kHostWaitMs);
    // The heap's lock is this thread's own: the look at the log's size does not wait on it.
    for (const DWORD start = GetTickCount(); GetTickCount() - start < kHostWaitMs;) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExA(g_log, GetFileExInfoStandard, &data) && data.nFileSizeLow >= g_number) break;
        Sleep(1);
    }
    TerminateThread(g_worker, 9);
    HeapUnlock(GetProcessHeap());
    CrashThreeDeep();
    return 0;
}

// Busy-waits: the delays that race a report are shorter than a scheduler's tick.
void WaitMicroseconds(DWORD us) {
    LARGE_INTEGER frequency, start, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    do {
        QueryPerformanceCounter(&now);
    } while ((now.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart < us);
}

HANDLE g_allGo = nullptr;
DWORD WINAPI CrashWhenTold(void*) {
    WaitForSingleObject(g_allGo, INFINITE);
    CallerOfFault();
    return 0;
}
DWORD WINAPI ExitWhenTold(void*) {
    WaitForSingleObject(g_allGo, INFINITE);
    ExitProcess(7);
}

int AllCrash() {
    g_allGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    constexpr int kWorkers = 8;
    for (int i = 0; i < kWorkers; ++i) CreateThread(nullptr, 0, CrashWhenTold, nullptr, 0, nullptr);
    CreateThread(nullptr, 0, ExitWhenTold, nullptr, 0, nullptr);
    Sleep(100);  // every thread waits
    SetEvent(g_allGo);
    CallerOfFault();
    return 10;
}

// what() is the report's to call only: the runtime's own terminate handler would call it first.
struct RaisingWhat : std::exception {
    const char* what() const noexcept override {
        RaiseException(0xE0000042, 0, 0, nullptr);
        return "removal from a vectored handler";
    }
};
LONG CALLBACK RemoveOnRaise(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != 0xE0000042) return EXCEPTION_CONTINUE_SEARCH;
    RemoveReporter(g_handle);
    return EXCEPTION_CONTINUE_EXECUTION;
}
__attribute__((noinline)) void ThrowRaisingWhat() {
    throw RaisingWhat();
}
__attribute__((noinline)) void CallerOfRaisingThrow() {
    ThrowRaisingWhat();
    __asm__ volatile("");
}

int RaceRemoval(const char* app) {
    char name[MAX_PATH] = "Local\\";
    lstrcatA(name, app);
    HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name);
    auto* removed =
        mapping != nullptr
            ? static_cast<volatile unsigned char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 1))
            : nullptr;
    if (removed == nullptr) return 5;
    StartWorker();
    WaitMicroseconds(g_number);
    RemoveReporter(g_handle);
    *removed = 1;
    // The crash was after the removal: it ends the process as the system ends it.
    WaitForSingleObject(g_worker, 60000);
    return 11;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const char* mode = argv[1];
    g_number = argc > 3 ? std::strtoul(argv[3], nullptr, 16) : 0;
    if (std::strcmp(mode, "jump-to") != 0) g_number = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
    g_handle = InstallReporter(argv[2]);
    if (std::strcmp(mode, "exit-at") == 0 || std::strcmp(mode, "return-at") == 0) {
        g_faulted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_mainThread = GetCurrentThreadId();
        AddVectoredExceptionHandler(1, NoteFault);
        StartWorker();
        WaitForSingleObject(g_faulted, kHostWaitMs);
        Sleep(g_number);
        if (mode[0] == 'e') ExitProcess(7);
        return 7;
    }
    if (std::strcmp(mode, "return-to-zero") == 0) OuterOfReturn();
    if (std::strcmp(mode, "jump-to") == 0) CallerOfJump(g_number);
    if (std::strcmp(mode, "noncontinuable") == 0) {
        CallerOfRaise();
    }
    if (std::strcmp(mode, "what-faults") == 0) CallerOfThrow();
    if (std::strcmp(mode, "null-write") == 0) CallerOfFault();
    if (std::strcmp(mode, "kill-then-crash") == 0) {
        g_crashing = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        lstrcpyA(g_log, argv[2]);
        lstrcatA(g_log, ".ZKE");
        g_worker = CreateThread(nullptr, 0, CrashWhenGo, nullptr, 0, nullptr);
        CreateThread(nullptr, 0, KillThenCrash, nullptr, 0, nullptr);
        Sleep(60000);
        return 12;
    }
    if (std::strcmp(mode, "race-removal") == 0) return RaceRemoval(argv[2]);
    if (std::strcmp(mode, "all-crash") == 0) return AllCrash();
    if (std::strcmp(mode, "vectored-removal") == 0) {
        AddVectoredExceptionHandler(1, RemoveOnRaise);
        std::set_terminate([] { std::abort(); });
        CallerOfRaisingThrow();
    }
    return 10;
}
