// A host whose crashes leave frames that no walk finds, for the stack scan: a call through a
// null function pointer, a fault in an optimised leaf, a callback under a DLL built without
// frame pointers, a runaway recursion, decoy code pointers, and a call that ends its function.
//
//   ScanHost <scenario> <appName>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "HostReporter.h"
#include "ScanFixture.h"
#include "ScanLeaf.h"

namespace {

using Action = void (*)();

volatile Action g_nullAction = nullptr;
volatile int* volatile g_null = nullptr;
volatile int g_sink = 0;
volatile Action g_decoys[2];

__attribute__((noinline)) void NullCall3() {
    g_nullAction();
    g_sink = 3;
}
__attribute__((noinline)) void NullCall2() {
    NullCall3();
    g_sink = 2;
}
__attribute__((noinline)) void NullCall1() {
    NullCall2();
    g_sink = 1;
}

__attribute__((noinline)) void LeafCaller2() {
    LeafFault(g_null);
    g_sink = 2;
}
__attribute__((noinline)) void LeafCaller1() {
    LeafCaller2();
    g_sink = 1;
}

void __cdecl FaultingCallback(int value) {
    *g_null = value;
}
__attribute__((noinline)) void CallbackCaller2() {
    RunCallback(FaultingCallback, 7);
    g_sink = 2;
}
__attribute__((noinline)) void CallbackCaller1() {
    CallbackCaller2();
    g_sink = 1;
}

// Until the stack runs out; the condition only keeps the compiler from calling it endless.
__attribute__((noinline)) int Recurse(int depth) {
    volatile char frame[40];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) return 0;
    return Recurse(depth + 1) + frame[0];
}

// A function's own address and an address inside it (not after a call), kept where the
// scan reads: neither is a return address.
__attribute__((noinline)) void DecoyTarget() {
    g_sink = 11;
    g_sink = 12;
}
__attribute__((noinline)) void FaultWithDecoys() {
    volatile Action local[2] = {DecoyTarget,
                                reinterpret_cast<Action>(reinterpret_cast<char*>(DecoyTarget) + 2)};
    g_decoys[0] = local[0];
    g_decoys[1] = local[1];
    *g_null = 1;
}
__attribute__((noinline)) void DecoyCaller() {
    FaultWithDecoys();
    g_sink = 1;
}

__attribute__((noinline)) void NoReturnCaller1() {
    CallFatalLast(5);
    g_sink = 1;
}

// Writes values where the test finds them: <appName>.addresses beside the host, in hex.
void RecordAddresses(const char* appName, const void* first, const void* second) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    char* slash = std::strrchr(path, '\\');
    if (length == 0 || length >= MAX_PATH || slash == nullptr) return;
    std::snprintf(slash + 1, sizeof(path) - static_cast<size_t>(slash + 1 - path), "%s.addresses", appName);
    FILE* file = std::fopen(path, "w");
    if (file == nullptr) return;
    std::fprintf(file, "%08X %08X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(first)),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(second)));
    std::fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    InstallReporter(argv[2]);
    const char* scenario = argv[1];
    if (std::strcmp(scenario, "null-call") == 0)
        NullCall1();
    else if (std::strcmp(scenario, "leaf") == 0)
        LeafCaller1();
    else if (std::strcmp(scenario, "callback") == 0)
        CallbackCaller1();
    else if (std::strcmp(scenario, "recursion") == 0)
        g_sink = Recurse(0);
    else if (std::strcmp(scenario, "decoys") == 0) {
        RecordAddresses(argv[2], reinterpret_cast<const void*>(DecoyTarget),
                        reinterpret_cast<const char*>(DecoyTarget) + 2);
        DecoyCaller();
    } else if (std::strcmp(scenario, "noreturn") == 0) {
        RecordAddresses(argv[2], reinterpret_cast<const void*>(AfterCallFatalLast), nullptr);
        NoReturnCaller1();
    }
    std::fprintf(stderr, "ScanHost: no fault for scenario %s\n", scenario);
    return 1;
}
