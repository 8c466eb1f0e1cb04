// A C++ host that dies without a fault: an exception nobody catches (std::terminate calls
// abort), abort called directly through msvcrt and through the Universal CRT, raise(SIGABRT),
// and C++ exceptions raised as the Microsoft runtime raises them.
//
//   AbortHost <scenario> <appName>
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "HostReporter.h"
#include "MsvcThrowInfo.h"

namespace {

class order_error : public std::runtime_error {
  public:
    order_error() : std::runtime_error("order") {}
};

volatile int g_sink = 0;

__attribute__((noinline)) void Thrower3() {
    throw order_error();
}
__attribute__((noinline)) void Thrower2() {
    Thrower3();
    g_sink = 2;
}
__attribute__((noinline)) void Thrower1() {
    Thrower2();
    g_sink = 1;
}

__attribute__((noinline)) void AbortCaller() {
    std::abort();
}
__attribute__((noinline)) void RaiseCaller() {
    std::raise(SIGABRT);
    g_sink = 1;
}

using AbortFn = void(__cdecl*)();
AbortFn g_ucrtAbort = nullptr;
__attribute__((noinline)) void UcrtAbortCaller() {
    g_ucrtAbort();
    g_sink = 1;
}

// The Microsoft C++ runtime's throw information for an object of type order_error.
const TypeDescriptor kOrderErrorType = {nullptr, nullptr, ".?AVorder_error@@"};
const CatchableType kOrderErrorCatchable = {0, &kOrderErrorType, {0, -1, 0}, 4, nullptr};
const CatchableTypeArray kOrderErrorArray = {1, {&kOrderErrorCatchable}};
const ThrowInfo kOrderErrorThrow = {0, nullptr, nullptr, &kOrderErrorArray};
int g_thrownObject = 7;

__attribute__((noinline)) void MsvcThrow() {
    using ThrowFn = void(__stdcall*)(void*, const ThrowInfo*);
    auto cxxThrow = reinterpret_cast<ThrowFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), "_CxxThrowException")));
    if (cxxThrow == nullptr) ExitProcess(5);
    cxxThrow(&g_thrownObject, &kOrderErrorThrow);
}
__attribute__((noinline)) void MsvcThrowUnreadable() {
    const ULONG_PTR parameters[3] = {0x19930520, reinterpret_cast<ULONG_PTR>(&g_thrownObject), 0x10};
    RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 3, parameters);
}

void __cdecl HostAbortHandler(int) {
    ExitProcess(42);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const char* scenario = argv[1];
    // The Universal CRT is covered when it is loaded before the handler is installed.
    if (std::strcmp(scenario, "ucrt-abort") == 0) {
        HMODULE ucrt = LoadLibraryA("ucrtbase.dll");
        if (ucrt == nullptr) return 7;
        g_ucrtAbort = reinterpret_cast<AbortFn>(reinterpret_cast<void (*)()>(GetProcAddress(ucrt, "abort")));
        if (g_ucrtAbort == nullptr) return 7;
    }
    if (std::strcmp(scenario, "removed") == 0) std::signal(SIGABRT, HostAbortHandler);
    void* handle = InstallReporter(argv[2]);
    if (std::strcmp(scenario, "throw") == 0)
        Thrower1();
    else if (std::strcmp(scenario, "abort") == 0)
        AbortCaller();
    else if (std::strcmp(scenario, "raise") == 0)
        RaiseCaller();
    else if (std::strcmp(scenario, "ucrt-abort") == 0)
        UcrtAbortCaller();
    else if (std::strcmp(scenario, "msvc-throw") == 0)
        MsvcThrow();
    else if (std::strcmp(scenario, "msvc-unreadable") == 0)
        MsvcThrowUnreadable();
    else if (std::strcmp(scenario, "removed") == 0) {
        RemoveReporter(handle);
        AbortCaller();
    }
    std::fprintf(stderr, "AbortHost: no crash for scenario %s\n", scenario);
    return 1;
}
