#include "process/SystemFactsWin.h"

#include <windows.h>
// After windows.h, which they need.
#include <cpuid.h>
#include <winternl.h>

#include <cstring>

#include "base/BindExportWin.h"
#include "base/GuardedRead.h"
#include "base/LockOwnerWin.h"
#include "base/WideTextWin.h"
#include "process/SystemFacts.h"

namespace zkexhand {

// Declared by the driver kit's headers only; ntdll.dll exports it on every Windows since 2000.
extern "C" NTSYSAPI NTSTATUS NTAPI RtlGetVersion(RTL_OSVERSIONINFOW* version);

namespace {

// Too large for the little stack a report may have; one report per process.
SystemFacts TakenFacts;
bool FactsTaken = false;

using WineGetVersionFn = const char* CDECL();
using GetGuiResourcesFn = DWORD WINAPI(HANDLE, DWORD);

// RtlGetVersion tells the truth where GetVersionEx is bent by the manifest. Wine's version
// is bound at run time, which waits for the loader lock: loaderFree says it can be had.
void TakeWindowsVersion(SystemFacts& facts, bool loaderFree) {
    RTL_OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    if (RtlGetVersion(&version) == 0) {
        facts.hasWindows = true;
        facts.major = version.dwMajorVersion;
        facts.minor = version.dwMinorVersion;
        facts.build = version.dwBuildNumber;
    }
    if (!loaderFree) return;
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr) return;
    const auto wineVersion = BindExport<WineGetVersionFn>(ntdll, "wine_get_version");
    if (wineVersion == nullptr) return;
    const char* text = wineVersion();
    const size_t got = TryReadMemory(reinterpret_cast<uintptr_t>(text), facts.wine, sizeof(facts.wine) - 1);
    facts.wine[got] = '\0';
    for (size_t i = 0; i < got; ++i) {
        if (facts.wine[i] == '\0') break;
        if (static_cast<unsigned char>(facts.wine[i]) < 0x20) facts.wine[i] = '?';
    }
}

// The brand string of CPUID leaves 0x80000002-4, without the spaces some processors put first.
void TakeProcessor(SystemFacts& facts) {
    unsigned int regs[12] = {};
    if (__get_cpuid_max(0x80000000, nullptr) < 0x80000004) return;
    for (unsigned int leaf = 0; leaf < 3; ++leaf)
        __get_cpuid(0x80000002 + leaf, &regs[4 * leaf], &regs[4 * leaf + 1], &regs[4 * leaf + 2],
                    &regs[4 * leaf + 3]);
    char brand[sizeof(regs) + 1] = {};
    std::memcpy(brand, regs, sizeof(regs));
    size_t start = 0;
    while (brand[start] == ' ') ++start;
    std::memcpy(facts.processor, brand + start, sizeof(regs) - start);
    facts.processor[sizeof(regs) - start] = '\0';
}

uint64_t Ticks(const FILETIME& time) {
    return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

void TakeProcess(SystemFacts& facts) {
    facts.processId = GetCurrentProcessId();
    facts.threadId = GetCurrentThreadId();
    FILETIME created, exited, kernel, user, now;
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        GetSystemTimeAsFileTime(&now);
        constexpr uint64_t kTicksPerSecond = 10000000;
        facts.hasRunTime = Ticks(now) >= Ticks(created);
        if (facts.hasRunTime)
            facts.runSeconds = static_cast<uint32_t>((Ticks(now) - Ticks(created)) / kTicksPerSecond);
    }
    // The wide command line the system keeps for the process, read through the guard: the
    // ANSI one has lost what the code page cannot hold.
    WCHAR wide[kCommandLineShown];
    const size_t got =
        TryReadMemory(reinterpret_cast<uintptr_t>(GetCommandLineW()), wide, sizeof(wide)) / sizeof(WCHAR);
    size_t units = 0;
    while (units < got && wide[units] != 0) ++units;
    char text[kCommandLineShown + 1];
    const size_t length = WideToReportText(wide, units, text, sizeof(text));
    SetCommandLine(facts, text, length);
}

void TakeAddressSpace(SystemFacts& facts) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    facts.processors = system.dwNumberOfProcessors;
    facts.space = MeasureLiveAddressSpace();
    facts.hasAddressSpace = true;
}

void TakeMemory(SystemFacts& facts) {
    MEMORYSTATUSEX status = {};
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) return;
    facts.hasMemory = true;
    facts.commitFree = status.ullAvailPageFile;
    facts.commitTotal = status.ullTotalPageFile;
    facts.physicalFree = status.ullAvailPhys;
    facts.physicalTotal = status.ullTotalPhys;
}

// GDI and USER objects only when user32 is already there: loading it at a crash would run
// its start-up in a broken process.
void TakeHandles(SystemFacts& facts, bool loaderFree) {
    DWORD count = 0;
    facts.hasHandles = GetProcessHandleCount(GetCurrentProcess(), &count) != FALSE;
    facts.handles = count;
    if (!loaderFree) return;
    const HMODULE user32 = GetModuleHandleA("user32.dll");
    if (user32 == nullptr) return;
    const auto guiResources = BindExport<GetGuiResourcesFn>(user32, "GetGuiResources");
    if (guiResources == nullptr) return;
    facts.hasGuiObjects = true;
    facts.gdiObjects = guiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    facts.userObjects = guiResources(GetCurrentProcess(), GR_USEROBJECTS);
}

}  // namespace

AddressSpaceFigures MeasureLiveAddressSpace() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const uint64_t from = reinterpret_cast<uintptr_t>(system.lpMinimumApplicationAddress);
    const uint64_t to =
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(system.lpMaximumApplicationAddress)) + 1;
    constexpr uint32_t kMaxRegions = 1 << 20;  // a 4 GiB space holds at most that many pages
    return MeasureAddressSpace(
        [](uint64_t at, uint64_t* base, uint64_t* size, bool* isFree) {
            MEMORY_BASIC_INFORMATION info;
            if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(at)), &info,
                             sizeof(info)) == 0)
                return false;
            *base = reinterpret_cast<uintptr_t>(info.BaseAddress);
            *size = info.RegionSize;
            *isFree = info.State == MEM_FREE;
            return true;
        },
        from, to, kMaxRegions);
}

void TakeAddressSpaceFacts() {
    TakenFacts = SystemFacts{};
    TakeAddressSpace(TakenFacts);
}

// The address space taken first by the crash entry is kept; the rest is taken here.
void TakeSystemFacts() {
    if (!TakenFacts.hasAddressSpace) TakeAddressSpaceFacts();
    FactsTaken = true;  // a fault part of the way leaves the facts taken until then
    TakenFacts.codePage = GetACP();
    TakeMemory(TakenFacts);
    // Module handles and bound entry points wait for the loader lock; another thread holding
    // it would hold the report until the watchdog ends it.
    TakenFacts.loaderLockHolder = OtherOwner(LoaderLockOwner());
    const bool loaderFree = TakenFacts.loaderLockHolder == 0;
    TakeWindowsVersion(TakenFacts, loaderFree);
    TakeProcessor(TakenFacts);
    TakeProcess(TakenFacts);
    TakeHandles(TakenFacts, loaderFree);
}

const SystemFacts* TakenSystemFacts() {
    return FactsTaken ? &TakenFacts : nullptr;
}

}  // namespace zkexhand
