// A host for the desk tool's tests: crashes of several kinds, a fault in a DLL of ours loaded
// at its preferred base or elsewhere, and a call chain whose lines the symbolizer must find.
// Marks of the form "line: Name" let the test find a line's number in this file.
//
//   ZkeHost <scenario> <appName>     scenarios: write, divide, dll, dll-moved
#include <windows.h>

#include <cstring>

#include "ZKExHand.h"

extern "C" {
volatile int* volatile g_null = nullptr;
volatile int g_zero = 0;
volatile int g_sink = 0;

__attribute__((noinline)) void Level3(int kind) {
    if (kind == 1) g_sink = 10 / g_zero;  // line: Level3-divide
#ifdef ZKE_OTHER_BUILD
    g_sink = 77;
#endif
    *g_null = kind;  // line: Level3-write
}
__attribute__((noinline)) void Level2(int kind) {
    Level3(kind);  // line: Level2-call
    g_sink = 2;
}
__attribute__((noinline)) void Level1(int kind) {
    Level2(kind);  // line: Level1-call
    g_sink = 1;
}

// The fixture DLL's preferred base (its link option); reserving it first moves the DLL.
constexpr uintptr_t kFixtureBase = 0x62000000;

__attribute__((noinline)) void RunFixture(bool moved) {
    if (moved) VirtualAlloc(reinterpret_cast<void*>(kFixtureBase), 0x100000, MEM_RESERVE, PAGE_NOACCESS);
    HMODULE fixture = LoadLibraryA("ZkeFixture.dll");
    if (fixture == nullptr) ExitProcess(3);
    using FaultFn = void(__cdecl*)(int);
    FaultFn fault =
        reinterpret_cast<FaultFn>(reinterpret_cast<void*>(GetProcAddress(fixture, "ZkeFixtureFault")));
    if (fault == nullptr) ExitProcess(4);
    fault(5);  // line: RunFixture-call
    g_sink = 3;
}
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    NewExceptionHandler(0, argv[2]);
    const bool fixture = std::strncmp(argv[1], "dll", 3) == 0;
    if (fixture) RunFixture(std::strcmp(argv[1], "dll-moved") == 0);
    if (!fixture) Level1(std::strcmp(argv[1], "divide") == 0 ? 1 : 0);  // line: main-call
    return 0;
}
