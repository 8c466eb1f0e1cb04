// A host application that installs the crash handler the way a real one does and then fails
// in the way its first argument names. Built with -gdwarf-4 so that IMAGEHLP finds its symbols.
//
//   CrashHost <scenario> <appName|-> [options...]
//   CrashHost send-then-write-av <appName> <zke.exe> <URL> <ms>
//
// "-" as the application name passes null (the default name).
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZKExHand.h"

namespace {

using NewHandlerFn = ZKExceptionHandle(__cdecl*)(int, const char*);
using DeleteHandlerFn = void(__cdecl*)(ZKExceptionHandle);

NewHandlerFn g_new = nullptr;
DeleteHandlerFn g_delete = nullptr;
const char* g_appName = nullptr;

volatile int g_zero = 0;
volatile int* volatile g_null = nullptr;

void LoadReporter() {
    HMODULE module = LoadLibraryA("ZKExHand.dll");
    if (module == nullptr) {
        std::fprintf(stderr, "CrashHost: cannot load ZKExHand.dll\n");
        ExitProcess(3);
    }
    g_new = reinterpret_cast<NewHandlerFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "NewExceptionHandler")));
    g_delete = reinterpret_cast<DeleteHandlerFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "DeleteExceptionHandler")));
    if (g_new == nullptr || g_delete == nullptr) ExitProcess(4);
}

ZKExceptionHandle Install(int reserved = 0) {
    ZKExceptionHandle handle = g_new(reserved, g_appName);
    if (handle == nullptr) ExitProcess(5);
    return handle;
}

__attribute__((noinline)) void WriteViolation() {
    *g_null = 1;
}
__attribute__((noinline)) int ReadViolation() {
    return *g_null;
}
__attribute__((noinline)) int DivideByZero() {
    return 100 / g_zero;
}
__attribute__((noinline)) void Breakpoint() {
    __asm__ volatile("int3");
}
__attribute__((noinline)) void IllegalInstruction() {
    __asm__ volatile("ud2");
}
__attribute__((noinline)) void PrivilegedInstruction() {
    __asm__ volatile("hlt");
}
__attribute__((noinline)) void RaiseCustom() {
    RaiseException(0xE0001234, 0, 0, nullptr);
}

// Executes an illegal instruction in memory that belongs to no module.
void FaultOutsideAnyModule() {
    auto* code = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    code[0] = 0x0F;  // ud2
    code[1] = 0x0B;
    reinterpret_cast<void (*)()>(code)();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
// Unbounded recursion; the array keeps each frame real and the call from becoming a loop.
__attribute__((noinline)) int Recurse(int depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    return Recurse(depth + 1) + frame[0];
}

// Recurses until only a few KiB of the thread's stack are left, then faults: no overflow,
// but no room for a report either.
__attribute__((noinline)) void FaultWithLittleStack(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    MEMORY_BASIC_INFORMATION stack;
    VirtualQuery(const_cast<char*>(&frame[0]), &stack, sizeof(stack));
    const uintptr_t left =
        reinterpret_cast<uintptr_t>(&frame[0]) - reinterpret_cast<uintptr_t>(stack.AllocationBase);
    if (left < 20 * 1024) WriteViolation();
    FaultWithLittleStack(depth + 1);
    frame[1] = 0;
}
#pragma GCC diagnostic pop

// Overwrites the block headers of the process heap around a live block, then faults.
void CorruptHeapThenFault() {
    HANDLE heap = GetProcessHeap();
    unsigned char* blocks[4];
    for (auto& block : blocks) block = static_cast<unsigned char*>(HeapAlloc(heap, 0, 48));
    std::memset(blocks[1] - 16, 0xAB, 48 + 64);
    std::memset(blocks[2] - 16, 0xCD, 32);
    WriteViolation();
}

// A plain heap buffer overrun: a 32-byte block, 16 more of the same size after it, then 256
// bytes written from the end of the first over the headers of those after it; then a fault.
// What the overwrite hits depends on the heap's layout, which the length of the host's path
// shifts (the process parameters live on the same heap).
void OverrunHeapThenFault() {
    HANDLE heap = GetProcessHeap();
    auto* first = static_cast<unsigned char*>(HeapAlloc(heap, 0, 32));
    for (int i = 0; i < 16; ++i) HeapAlloc(heap, 0, 32);
    std::memset(first + 32, 0xCD, 256);
    WriteViolation();
}

// Makes the host's own image header unreadable, then faults in the host.
void HideHeadersThenFault() {
    DWORD old;
    VirtualProtect(GetModuleHandleA(nullptr), 1, PAGE_NOACCESS, &old);
    WriteViolation();
}

HMODULE g_callbackModule = nullptr;
void UnloadCallerThenFault() {
    FreeLibrary(g_callbackModule);
    WriteViolation();
}

// A frame of a DLL that is gone by the time of the fault.
void FaultAfterUnload() {
    g_callbackModule = LoadLibraryA("CallbackFixture.dll");
    if (g_callbackModule == nullptr) ExitProcess(7);
    auto callBack = reinterpret_cast<void(__cdecl*)(void (*)())>(
        reinterpret_cast<void*>(GetProcAddress(g_callbackModule, "CallBack")));
    if (callBack == nullptr) ExitProcess(7);
    callBack(UnloadCallerThenFault);
}

DWORD WINAPI FaultingThread(void* gate) {
    WaitForSingleObject(static_cast<HANDLE>(gate), INFINITE);
    WriteViolation();
    return 0;
}

// Several threads released at one moment, all faulting.
void FaultOnThreads(int count) {
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[64];
    if (count > 64) count = 64;
    for (int i = 0; i < count; ++i) threads[i] = CreateThread(nullptr, 0, FaultingThread, gate, 0, nullptr);
    Sleep(50);
    SetEvent(gate);
    WaitForMultipleObjects(count, threads, TRUE, 60000);
}

// Waits on a named event that the driver sets, so that several processes fault at once.
void WaitForStartSignal(const char* eventName) {
    HANDLE start = OpenEventA(SYNCHRONIZE, FALSE, eventName);
    if (start == nullptr) ExitProcess(6);
    char readyName[MAX_PATH];
    std::snprintf(readyName, sizeof(readyName), "%s-ready", eventName);
    HANDLE ready = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, readyName);
    if (ready != nullptr) ReleaseSemaphore(ready, 1, nullptr);
    WaitForSingleObject(start, 60000);
}

// Removal from under the loader lock, as a DLL's entry point calls it: it must not wait for
// the watchdog thread, which cannot end before the lock is free; once it is, the thread ends
// and the library can go. 77 when all of that holds.
int RemoveHoldingLoaderLock(ZKExceptionHandle handle) {
    using LockFn = LONG NTAPI(ULONG, ULONG*, ULONG_PTR*);
    using UnlockFn = LONG NTAPI(ULONG, ULONG_PTR);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto* lock =
        reinterpret_cast<LockFn*>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
    auto* unlock =
        reinterpret_cast<UnlockFn*>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
    if (lock == nullptr || unlock == nullptr) return 11;
    ULONG_PTR cookie = 0;
    lock(0, nullptr, &cookie);
    const DWORD start = GetTickCount();
    g_delete(handle);
    const DWORD took = GetTickCount() - start;
    unlock(0, cookie);
    if (took > 1000) return 9;
    FreeLibrary(GetModuleHandleA("ZKExHand.dll"));
    for (int i = 0; i < 100 && GetModuleHandleA("ZKExHand.dll") != nullptr; ++i) Sleep(50);
    return GetModuleHandleA("ZKExHand.dll") == nullptr ? 77 : 8;
}

// The threads of this process now.
int CountOwnThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// One watchdog thread however often the handler is installed, kept until the last removal.
// 77 when the thread counts say so; else 20 + the step that was wrong.
int CountWatchdogThreads() {
    const int before = CountOwnThreads();
    ZKExceptionHandle first = Install();
    if (CountOwnThreads() != before + 1) return 21;
    ZKExceptionHandle second = Install();
    if (CountOwnThreads() != before + 1) return 22;
    g_delete(first);
    if (CountOwnThreads() != before + 1) return 23;
    g_delete(second);
    if (CountOwnThreads() != before) return 24;
    return 77;
}

// The host's own handler for the exception it raises on purpose.
LONG CALLBACK ContinueAfterOwnException(EXCEPTION_POINTERS* pointers) {
    return pointers->ExceptionRecord->ExceptionCode == 0xE0000001 ? EXCEPTION_CONTINUE_EXECUTION
                                                                  : EXCEPTION_CONTINUE_SEARCH;
}

struct Scenario {
    const char* name;
    void (*run)();
};

// clang-format off
// name                fault
constexpr Scenario kFaults[] = {
    {"write-av",        [] { WriteViolation(); }},
    {"read-av",         [] { ReadViolation(); }},
    {"divide-by-zero",  [] { DivideByZero(); }},
    {"breakpoint",      [] { Breakpoint(); }},
    {"illegal",         [] { IllegalInstruction(); }},
    {"privileged",      [] { PrivilegedInstruction(); }},
    {"raise-custom",    [] { RaiseCustom(); }},
    {"outside-module",  [] { FaultOutsideAnyModule(); }},
    {"stack-overflow",  [] { Recurse(0); }},
    {"little-stack",    [] { FaultWithLittleStack(0); }},
    {"corrupt-heap",    [] { CorruptHeapThenFault(); }},
    {"heap-overrun",    [] { OverrunHeapThenFault(); }},
    {"hidden-headers",  [] { HideHeadersThenFault(); }},
    {"unloaded-module", [] { FaultAfterUnload(); }},
    {"two-threads",     [] { FaultOnThreads(2); }},
    {"eight-threads",   [] { FaultOnThreads(8); }},
};
// clang-format on

// What the README shows an application doing at its start: zke.exe send started detached on
// the log beside the executable, found through GetModuleFileName (not a relative path, which
// depends on the folder the application was started from).
void StartSender(const char* zke, const char* url) {
    char log[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, log, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) ExitProcess(6);
    char* folderEnd = std::strrchr(log, '\\');
    if (folderEnd == nullptr) ExitProcess(6);
    std::snprintf(folderEnd + 1, static_cast<size_t>(log + MAX_PATH - folderEnd - 1), "%s.ZKE", g_appName);
    char command[3 * MAX_PATH];
    std::snprintf(command, sizeof(command), "\"%s\" send \"%s\" --to %s", zke, log, url);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi))
        ExitProcess(7);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const char* scenario = argv[1];
    g_appName = std::strcmp(argv[2], "-") == 0 ? nullptr : argv[2];
    LoadReporter();

    // Options that shape the installation before the fault.
    int reserved = 0;
    const char* startEvent = nullptr;
    for (int i = 3; i < argc; ++i) {
        if (std::strncmp(argv[i], "--reserved=", 11) == 0)
            reserved = std::atoi(argv[i] + 11);
        else if (std::strncmp(argv[i], "--start=", 8) == 0)
            startEvent = argv[i] + 8;
    }

    if (std::strcmp(scenario, "delete-null") == 0) {
        Install(reserved);
        g_delete(nullptr);  // changes nothing
        WriteViolation();
    } else if (std::strcmp(scenario, "remove-unload-raise") == 0) {
        // After removal the library may go; nothing of it may be called afterwards.
        g_delete(Install(reserved));
        FreeLibrary(GetModuleHandleA("ZKExHand.dll"));
        if (GetModuleHandleA("ZKExHand.dll") != nullptr) return 8;
        AddVectoredExceptionHandler(0, ContinueAfterOwnException);
        RaiseException(0xE0000001, 0, 0, nullptr);
        return 77;  // the exception went to the host's handler and execution came back
    } else if (std::strcmp(scenario, "send-then-write-av") == 0) {
        // <zke.exe> <URL> <ms>: the sender starts, then the fault comes ms later.
        if (argc < 6 || g_appName == nullptr) return 2;
        Install(reserved);
        StartSender(argv[3], argv[4]);
        Sleep(static_cast<DWORD>(std::atoi(argv[5])));
        WriteViolation();
    } else if (std::strcmp(scenario, "watchdog-threads") == 0) {
        return CountWatchdogThreads();
    } else if (std::strcmp(scenario, "remove-holding-loader-lock") == 0) {
        return RemoveHoldingLoaderLock(Install(reserved));
    } else if (std::strcmp(scenario, "install-twice-remove-one") == 0) {
        ZKExceptionHandle first = Install(reserved);
        Install(reserved);
        g_delete(first);  // the crash entry stays in force, with an empty log path
        WriteViolation();
    } else if (std::strcmp(scenario, "install-twice-remove-both") == 0) {
        ZKExceptionHandle first = Install(reserved);
        ZKExceptionHandle second = Install(reserved);
        g_delete(first);
        g_delete(second);  // a null top-level filter: the platform's default handling
        WriteViolation();
    } else {
        Install(reserved);
        if (startEvent != nullptr) WaitForStartSignal(startEvent);
        for (const Scenario& s : kFaults) {
            if (std::strcmp(s.name, scenario) == 0) {
                s.run();
                return 10;  // the fault did not happen
            }
        }
        return 2;
    }
    return 10;
}
