// A host whose crashes exercise the call-stack section: deep call chains, a fault inside a
// DLL of our own, a fault in a callback called from a system DLL, and faults with the
// registers the walkers start from damaged.
//
//   ReportHost <scenario> <appName>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HostReporter.h"
#include "ReportFixture.h"

extern "C" {
// Sets EBP to the argument, then writes to address 0.
void FaultWithEbp(uint32_t ebp);
// Moves ESP and EBP to 4 bytes below the top of the thread's stack, then writes to address 0.
void FaultAtStackTop();
}

asm(".text\n"
    ".globl _FaultWithEbp\n"
    "_FaultWithEbp:\n"
    "    movl 4(%esp), %ebp\n"
    "    xorl %eax, %eax\n"
    "    movl $1, (%eax)\n"
    "    ret\n"
    ".globl _FaultAtStackTop\n"
    "_FaultAtStackTop:\n"
    "    movl %fs:4, %esp\n"  // the TEB's StackBase: one past the stack's highest byte
    "    subl $4, %esp\n"
    "    movl %esp, %ebp\n"
    "    xorl %eax, %eax\n"
    "    movl $1, (%eax)\n"
    "    ret\n");

namespace {

volatile int* volatile g_null = nullptr;
volatile int g_sink = 0;

__attribute__((noinline)) void Level5() {
    *g_null = 5;
}
__attribute__((noinline)) void Level4() {
    Level5();
    g_sink = 4;
}
__attribute__((noinline)) void Level3() {
    Level4();
    g_sink = 3;
}
__attribute__((noinline)) void Level2() {
    Level3();
    g_sink = 2;
}
__attribute__((noinline)) void Level1() {
    Level2();
    g_sink = 1;
}

int __cdecl FaultingCompare(const void* a, const void* b) {
    *g_null = *static_cast<const int*>(a) - *static_cast<const int*>(b);
    return 0;
}

__attribute__((noinline)) void SortWithFaultingCallback() {
    int values[] = {3, 1, 2};
    std::qsort(values, 3, sizeof(values[0]), FaultingCompare);
    g_sink = values[0];
}

__attribute__((noinline)) void JumpToUnmapped() {
    auto code = reinterpret_cast<void (*)()>(static_cast<uintptr_t>(0x10));
    code();
    g_sink = 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    InstallReporter(argv[2]);
    const char* scenario = argv[1];
    if (std::strcmp(scenario, "deep") == 0)
        Level1();
    else if (std::strcmp(scenario, "fixture-dll") == 0)
        FixtureFault(7);
    else if (std::strcmp(scenario, "qsort") == 0)
        SortWithFaultingCallback();
    else if (std::strcmp(scenario, "eip-unmapped") == 0)
        JumpToUnmapped();
    else if (std::strcmp(scenario, "zero-ebp") == 0)
        FaultWithEbp(0);
    else if (std::strcmp(scenario, "garbage-ebp") == 0)
        FaultWithEbp(0x12345679);
    else if (std::strcmp(scenario, "esp-top") == 0)
        FaultAtStackTop();
    std::fprintf(stderr, "ReportHost: no fault for scenario %s\n", scenario);
    return 1;
}
