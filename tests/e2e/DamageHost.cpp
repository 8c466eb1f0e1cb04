// A host that installs the reporter, damages its own process in the way its first argument
// names, then writes through a null pointer three calls deep (CrashThreeDeep -> CallerOfFault
// -> FaultThroughNull). Built with DWARF symbols, frame pointers kept.
//
//   DamageHost <damage> <appName> [seed]
//   DamageHost dllmain-fault <appName>
//   DamageHost heap-corruption <appName>
//
// The seed drives the damages that pick bytes or places at random, so that every run of one
// seed damages the same way.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "HostReporter.h"
#include "ThreeDeepFault.h"

namespace {

// A small fixed generator, so that a seed means the same bytes on every machine.
uint32_t g_random = 1;
uint32_t NextRandom() {
    g_random = g_random * 1103515245u + 12345u;
    return g_random >> 8;
}

struct TIB32 {
    uint32_t exceptionList;
    uint32_t stackBase;
    uint32_t stackLimit;
};
TIB32* Tib() {
    TIB32* tib;
    __asm__("movl %%fs:0x18, %0" : "=r"(tib));
    return tib;
}
unsigned char* Peb() {
    unsigned char* peb;
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    return peb;
}

// Another thread takes a lock and keeps it for good; the main thread goes on once it has.
HANDLE g_taken = nullptr;
DWORD WINAPI HoldHeapLock(void*) {
    HeapLock(GetProcessHeap());
    SetEvent(g_taken);
    Sleep(INFINITE);
    return 0;
}
DWORD WINAPI HoldLoaderLock(void*) {
    using LockFn = LONG NTAPI(ULONG, ULONG*, ULONG_PTR*);
    auto* lock = reinterpret_cast<LockFn*>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrLockLoaderLock")));
    ULONG_PTR cookie = 0;
    if (lock != nullptr) lock(0, nullptr, &cookie);
    SetEvent(g_taken);
    Sleep(INFINITE);
    return 0;
}
// The crashing thread itself in the loader lock, as a DLL's entry point is.
void TakeLoaderLock() {
    using LockFn = LONG NTAPI(ULONG, ULONG*, ULONG_PTR*);
    auto* lock = reinterpret_cast<LockFn*>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrLockLoaderLock")));
    ULONG_PTR cookie = 0;
    if (lock != nullptr) lock(0, nullptr, &cookie);
}
void HoldOnAnotherThread(LPTHREAD_START_ROUTINE hold) {
    g_taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CreateThread(nullptr, 0, hold, nullptr, 0, nullptr);
    WaitForSingleObject(g_taken, 10000);
}

// Random bytes at random places inside live blocks of the process heap (their data, not
// their headers).
void ScribbleInHeapBlocks() {
    struct Block {
        unsigned char* data;
        DWORD size;
    };
    static Block blocks[4096];
    size_t count = 0;
    PROCESS_HEAP_ENTRY entry = {};
    HANDLE heap = GetProcessHeap();
    HeapLock(heap);
    while (count < 4096 && HeapWalk(heap, &entry)) {
        if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0 && entry.cbData >= 4)
            blocks[count++] = Block{static_cast<unsigned char*>(entry.lpData), entry.cbData};
    }
    HeapUnlock(heap);
    if (count == 0) return;
    for (int i = 0; i < 64; ++i) {
        const Block& block = blocks[NextRandom() % count];
        const DWORD at = NextRandom() % block.size;
        const DWORD length = 1 + NextRandom() % 8;
        for (DWORD j = 0; j < length && at + j < block.size; ++j)
            block.data[at + j] = static_cast<unsigned char>(NextRandom());
    }
}

// The heap's own header, the first bytes of the heap, overwritten.
void OverwriteHeapHeader() {
    std::memset(GetProcessHeap(), 0xAB, 256);
}

// Every free range of the address space reserved, large pieces first.
void ExhaustAddressSpace() {
    for (SIZE_T size = 256u << 20; size >= 64u << 10; size /= 2) {
        while (VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS) != nullptr) {
        }
    }
}
// The address space used up by threads: up to 1000 of them started, each with the stack the
// executable's header asks for (2 MiB reserved), until no room is left for another. The host
// is not marked large-address-aware, so its space is 2 GiB.
DWORD WINAPI SleepForGood(void*) {
    Sleep(INFINITE);
    return 0;
}
void StartThousandThreads() {
    for (int i = 0; i < 1000; ++i) {
        HANDLE thread = CreateThread(nullptr, 0, SleepForGood, nullptr, 0, nullptr);
        if (thread == nullptr) return;
        CloseHandle(thread);
    }
}
// And the handle table filled until it is full or 3 s have gone (Wine's table is far larger
// than three seconds of duplication can fill; Windows' runs out within them).
void ExhaustHandles() {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return;
    const DWORD start = GetTickCount();
    HANDLE copy;
    for (int i = 0; i < 1 << 24 && GetTickCount() - start < 3000; ++i) {
        if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return;
    }
}

// The loader's three module lists (PEB.Ldr at 0x0C; its list heads at 0x0C, 0x14, 0x1C):
// one entry of each, chosen by the seed, made to point at garbage.
void BreakModuleLists() {
    auto* ldr = *reinterpret_cast<unsigned char**>(Peb() + 0x0C);
    for (uint32_t headOffset : {0x0Cu, 0x14u, 0x1Cu}) {
        auto* head = reinterpret_cast<LIST_ENTRY*>(ldr + headOffset);
        LIST_ENTRY* entry = head;
        const uint32_t steps = NextRandom() % 4;
        for (uint32_t i = 0; i < steps && entry->Flink != head; ++i) entry = entry->Flink;
        const uint32_t garbage = NextRandom() % 2 == 0 ? 0x41414141u : NextRandom() | 0x80000000u;
        entry->Flink = reinterpret_cast<LIST_ENTRY*>(static_cast<uintptr_t>(garbage));
        if (NextRandom() % 2 == 0)
            entry->Blink = reinterpret_cast<LIST_ENTRY*>(static_cast<uintptr_t>(~garbage));
    }
}

// A block of the process heap written past its end over the blocks after it.
void OverrunHeapBlock() {
    HANDLE heap = GetProcessHeap();
    const SIZE_T size = 8 + 8 * (NextRandom() % 8);
    auto* first = static_cast<unsigned char*>(HeapAlloc(heap, 0, size));
    for (int i = 0; i < 16; ++i) HeapAlloc(heap, 0, size);
    const size_t length = 64 + NextRandom() % 256;
    for (size_t i = 0; i < length; ++i) first[size + i] = static_cast<unsigned char>(NextRandom());
}

// fs:[0], the head of the frame-handler chain, at readable garbage outside the stack.
void PointChainAtGarbage() {
    static uint32_t garbage[64];
    for (uint32_t& word : garbage) word = 0x41414141;
    __asm__ volatile("movl %0, %%fs:0" : : "r"(garbage) : "memory");
}

// The thread's TLS slots array (TEB at 0x2C) pointed at a page that cannot be read.
void HideTlsSlots() {
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    __asm__ volatile("movl %0, %%fs:0x2C" : : "r"(page) : "memory");
}

// 520 bytes of a local buffer's overrun, laid so that they reach past the thread's last
// frame-handler record, the one the thread's start put near the stack's base: everything
// between the buffer and that record is gone (main's frame and the start code's).
__attribute__((noinline)) void SmashUpToLastRecord() {
    uint32_t record = Tib()->exceptionList;
    for (int i = 0; i < 64; ++i) {
        const uint32_t next = *reinterpret_cast<uint32_t*>(record);
        if (next == 0xFFFFFFFF) break;
        record = next;
    }
    const uint32_t fill = NextRandom() % 2 == 0 ? 0x41414141u : NextRandom();
    auto* end = reinterpret_cast<unsigned char*>(record) + 8;
    for (size_t i = 0; i < 520; ++i)
        end[-1 - static_cast<ptrdiff_t>(i)] = static_cast<unsigned char>(fill >> (8 * (i % 4)));
}

// The smash and then the fault from 4 KiB further down the stack, so that the overrun stays
// above the frames of both.
__attribute__((noinline)) void SmashThenCrash() {
    volatile char room[4096];
    room[0] = 0;
    SmashUpToLastRecord();
    CrashThreeDeep();
    room[1] = room[0];
}

LONG CALLBACK ContinueHeapCorruption(EXCEPTION_POINTERS* pointers) {
    return pointers->ExceptionRecord->ExceptionCode == 0xC0000374 ? EXCEPTION_CONTINUE_EXECUTION
                                                                  : EXCEPTION_CONTINUE_SEARCH;
}

struct Damage {
    const char* name;
    void (*run)();
};

// clang-format off
// name               damage
constexpr Damage kDamages[] = {
    {"none",          [] {}},
    {"heap-lock",     [] { HoldOnAnotherThread(HoldHeapLock); }},
    {"heap-bytes",    [] { ScribbleInHeapBlocks(); }},
    {"heap-header",   [] { OverwriteHeapHeader(); }},
    {"loader-lock",   [] { HoldOnAnotherThread(HoldLoaderLock); }},
    {"own-loader-lock", [] { TakeLoaderLock(); }},
    {"exhaust-all",   [] { ExhaustAddressSpace(); ExhaustHandles(); }},
    {"exhaust-space", [] { ExhaustAddressSpace(); }},
    {"module-lists",  [] { BreakModuleLists(); }},
    {"threads-1000",  [] { StartThousandThreads(); }},
    {"heap-overrun",  [] { OverrunHeapBlock(); }},
    {"chain-garbage", [] { PointChainAtGarbage(); }},
    {"tls-hidden",    [] { HideTlsSlots(); }},
    {"stack-smash",   [] { SmashThenCrash(); }},
};
// clang-format on

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    g_random = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) * 2654435761u + 1 : 1;
    InstallReporter(argv[2]);
    // Not a damage: a fault inside a DLL's entry point, which the loader catches (the load
    // fails) and which therefore is no crash of the host. 77 when the host goes on.
    // Not a damage either: the heap's corruption exception, raised where a handler of the
    // host's own would continue it. 10 when it was continued.
    if (std::strcmp(argv[1], "heap-corruption") == 0) {
        AddVectoredExceptionHandler(0, ContinueHeapCorruption);
        RaiseException(0xC0000374, 0, 0, nullptr);
        return 10;
    }
    if (std::strcmp(argv[1], "dllmain-fault") == 0)
        return LoadLibraryA("FaultInDllMain.dll") == nullptr ? 77 : 78;
    for (const Damage& d : kDamages) {
        if (std::strcmp(d.name, argv[1]) == 0) {
            d.run();
            CrashThreeDeep();
            return 10;  // the fault did not happen
        }
    }
    return 2;
}
