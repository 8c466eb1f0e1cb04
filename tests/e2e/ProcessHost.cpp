// A host for the sections that describe the whole process: other threads parked in known
// functions, DLLs of its own with build ids, and an address space nearly used up.
//     ProcessHost threads <app>          four threads parked, four DLLs loaded, then a fault
//     ProcessHost low-memory <app>       reserves address space until less than 64 MiB is free,
//                                        writes what it measured to <app>.measured, then faults
//     ProcessHost hundred-threads <app>  100 threads parked, then a fault
//     ProcessHost churn <app>            threads that start and end all the time, then a fault
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "HostReporter.h"

namespace {

HANDLE g_never = nullptr;  // never set: threads wait on it for good
volatile LONG g_ready = 0;
volatile int g_spin = 1;

DWORD WINAPI ParkedInWait(void*) {
    InterlockedIncrement(&g_ready);
    WaitForSingleObject(g_never, INFINITE);
    return 0;
}

void SleepInner() {
    InterlockedIncrement(&g_ready);
    Sleep(INFINITE);
}
void SleepMiddle() {
    SleepInner();
}
void SleepOuter() {
    SleepMiddle();
}
DWORD WINAPI ParkedInSleep(void*) {
    SleepOuter();
    return 0;
}

DWORD WINAPI Spinning(void*) {
    InterlockedIncrement(&g_ready);
    while (g_spin != 0) {
    }
    return 0;
}

DWORD WINAPI JustStarted(void*) {
    WaitForSingleObject(g_never, INFINITE);
    return 0;
}

void Start(LPTHREAD_START_ROUTINE routine) {
    if (CreateThread(nullptr, 0, routine, nullptr, 0, nullptr) == nullptr) ExitProcess(5);
}

void LoadLibraries() {
    // A first: C wants the same base and is moved.
    for (const char* name : {"ProcessLibA.dll", "ProcessLibB.dll", "ProcessLibC.dll", "ProcessPdb.dll"}) {
        if (LoadLibraryA(name) == nullptr) ExitProcess(6);
    }
}

int* volatile g_null = nullptr;  // volatile: the compiler cannot see the write is to null
__attribute__((noinline)) void WriteViolation() {
    *g_null = 1;
}

void ThreadsThenFault() {
    LoadLibraries();
    Start(ParkedInWait);
    Start(ParkedInSleep);
    Start(Spinning);
    while (InterlockedCompareExchange(&g_ready, 0, 0) < 3) Sleep(1);
    Sleep(50);  // from the counter to the wait itself
    Start(JustStarted);
    WriteViolation();
}

void HundredThreadsThenFault() {
    for (int i = 0; i < 100; ++i) Start(ParkedInWait);
    while (InterlockedCompareExchange(&g_ready, 0, 0) < 100) Sleep(1);
    Sleep(50);
    WriteViolation();
}

// Threads that start and end all the time: each start and end runs the DLLs' entry points
// under the loader lock, so the report may stop one that holds it, or one that has just ended.
DWORD WINAPI ShortLived(void*) {
    return 0;
}
DWORD WINAPI Churn(void*) {
    for (;;) {
        HANDLE thread = CreateThread(nullptr, 0, ShortLived, nullptr, 0, nullptr);
        if (thread != nullptr) CloseHandle(thread);
        InterlockedIncrement(&g_ready);
    }
}

void ChurnThenFault() {
    for (int i = 0; i < 4; ++i) Start(Churn);
    while (InterlockedCompareExchange(&g_ready, 0, 0) < 1000) Sleep(1);
    WriteViolation();
}

struct Space {
    unsigned long long freeBytes, totalBytes, largest;
};

Space MeasureSpace() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const uintptr_t low = reinterpret_cast<uintptr_t>(info.lpMinimumApplicationAddress);
    const unsigned long long high = reinterpret_cast<uintptr_t>(info.lpMaximumApplicationAddress) + 1ull;
    Space space = {0, high - low, 0};
    for (unsigned long long at = low; at < high;) {
        MEMORY_BASIC_INFORMATION region;
        if (VirtualQuery(reinterpret_cast<void*>(static_cast<uintptr_t>(at)), &region, sizeof(region)) == 0)
            break;
        const unsigned long long end = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
        if (region.State == MEM_FREE) {
            space.freeBytes += end - at;
            if (end - at > space.largest) space.largest = end - at;
        }
        at = end;
    }
    return space;
}

void LowMemoryThenFault(const char* app) {
    constexpr unsigned long long kMiB = 1 << 20;
    for (SIZE_T chunk = 256 * kMiB; chunk >= 64 * 1024;) {
        if (MeasureSpace().freeBytes < 64 * kMiB) break;
        if (VirtualAlloc(nullptr, chunk, MEM_RESERVE, PAGE_NOACCESS) == nullptr) chunk /= 2;
    }
    const Space space = MeasureSpace();
    char path[MAX_PATH];
    std::snprintf(path, sizeof(path), "%s.measured", app);
    FILE* out = std::fopen(path, "w");
    if (out == nullptr) ExitProcess(8);
    std::fprintf(out, "%llu %llu %llu\n", space.freeBytes / kMiB, space.totalBytes / kMiB,
                 space.largest / 1024);
    std::fclose(out);
    WriteViolation();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    InstallReporter(argv[2]);
    g_never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (std::strcmp(argv[1], "threads") == 0) ThreadsThenFault();
    if (std::strcmp(argv[1], "hundred-threads") == 0) HundredThreadsThenFault();
    if (std::strcmp(argv[1], "low-memory") == 0) LowMemoryThenFault(argv[2]);
    if (std::strcmp(argv[1], "churn") == 0) ChurnThenFault();
    std::fprintf(stderr, "ProcessHost: no fault for scenario %s\n", argv[1]);
    return 1;
}
