// A host for the names the call stack gives and for the walks' bounds, built three ways: with
// DWARF 4 (IMAGEHLP under Wine reads it), with the compiler's default DWARF 5 (it does not),
// and with no DWARF at all; all three keep the COFF symbol table the linker writes.
//
//   NamesHost <scenario> <appName>
//
//   nested       Outer calls Middle calls Inner, which writes through a null pointer
//   self-frame   EBP points at a frame record whose saved frame pointer is itself
//   wild-ebp     EBP holds no frame: an address far above the thread's stack
//   big-frame    Inner faults under a caller with a 20 KiB frame
//   broken-list  the loader's module list in load order leads into unmapped memory, then
//                Outer's chain faults
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ZKExHand.h"

namespace {

using NewHandlerFn = ZKExceptionHandle(__cdecl*)(int, const char*);

volatile int* volatile g_null = nullptr;

// Sets EBP to its argument and writes through a null pointer at once: the fault's frame is what
// ebp says. Written in assembly without unwind information, so that the walk has only the frame
// chain to go by.
extern "C" void FaultWithFramePointer(uint32_t ebp);
__asm__(
    ".globl _FaultWithFramePointer\n"
    "_FaultWithFramePointer:\n"
    "    movl 4(%esp), %ebp\n"
    "    xorl %eax, %eax\n"
    "    movl $1, (%eax)\n"
    "    ret\n");

__attribute__((noinline)) void Inner() {
    *g_null = 1;
}
__attribute__((noinline)) void Middle() {
    Inner();
    g_null = nullptr;
}
__attribute__((noinline)) void Outer() {
    Middle();
    g_null = nullptr;
}

__attribute__((noinline)) void SelfFrame() {
    volatile uint32_t record[2];
    record[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&record[0]));
    // A return address inside this host, so that the walk takes the record for a frame.
    record[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&Middle)) + 5;
    FaultWithFramePointer(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&record[0])));
}

__attribute__((noinline)) void WildFramePointer() {
    NT_TIB* tib = reinterpret_cast<NT_TIB*>(NtCurrentTeb());
    FaultWithFramePointer(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tib->StackBase)) + 0x20000);
}

volatile char g_sink;

__attribute__((noinline)) void BigFrame() {
    volatile char frame[20 * 1024];
    frame[0] = 1;
    Inner();
    g_sink = frame[0];
}

// PEB.Ldr (at fs:[0x30] + 0x0C), and its InLoadOrderModuleList's first link made to point
// at a page nobody mapped.
__attribute__((noinline)) void BreakLoaderList() {
    uintptr_t peb = 0;
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    const uintptr_t ldr = *reinterpret_cast<uintptr_t*>(peb + 0x0C);
    *reinterpret_cast<uintptr_t*>(ldr + 0x0C) = 0x00000010;
    Outer();
}

struct Scenario {
    const char* name;
    void (*run)();
};
// clang-format off
constexpr Scenario kScenarios[] = {
    {"nested",     Outer},
    {"self-frame", SelfFrame},
    {"wild-ebp",   WildFramePointer},
    {"big-frame",  BigFrame},
    {"broken-list", BreakLoaderList},
};
// clang-format on

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    HMODULE module = LoadLibraryA("ZKExHand.dll");
    if (module == nullptr) return 3;
    const auto install = reinterpret_cast<NewHandlerFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "NewExceptionHandler")));
    if (install == nullptr || install(0, argv[2]) == nullptr) return 4;
    for (const Scenario& s : kScenarios) {
        if (std::strcmp(s.name, argv[1]) == 0) {
            s.run();
            return 0;
        }
    }
    std::fprintf(stderr, "NamesHost: unknown scenario %s\n", argv[1]);
    return 2;
}
