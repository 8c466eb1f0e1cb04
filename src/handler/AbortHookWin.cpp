#include "handler/AbortHookWin.h"

#include <cstdint>

#include "base/BindExportWin.h"
#include "handler/CrashHandlerWin.h"
#include "report/StackScanWin.h"

namespace {

using SignalHandler = void(__cdecl*)(int);
using SignalFunction = SignalHandler(__cdecl*)(int, SignalHandler);

constexpr int kSigAbrt = 22;  // SIGABRT in msvcrt and in the Universal CRT
const SignalHandler kSigDfl = nullptr;
const SignalHandler kSigErr = reinterpret_cast<SignalHandler>(static_cast<intptr_t>(-1));
// The code the Universal CRT's own abort reports.
constexpr DWORD kStatusFatalAppExit = 0x40000015;

struct Runtime {
    const char* file;
    SignalFunction signal;  // bound at the first installation that found the runtime loaded
    SignalHandler previous;
    // Where the code that the report stands for called in: the runtime's abort and raise.
    uint32_t abortEntry, raiseEntry;
};
Runtime g_runtimes[] = {
    {"msvcrt.dll", nullptr, kSigDfl, 0, 0},
    {"ucrtbase.dll", nullptr, kSigDfl, 0, 0},
};

uint32_t EntryOf(HMODULE module, const char* name) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(BindExport<void()>(module, name)));
}

void __cdecl OnAbort(int) {
    static CONTEXT context;
    static EXCEPTION_RECORD record;
    static EXCEPTION_POINTERS pointers;
    // Not racy: a second aborting thread only overwrites what the gate then refuses, and the
    // admitted report reads these before any other thread could reach here (it waits).
    context = CONTEXT{};
    context.ContextFlags = CONTEXT_FULL;
    RtlCaptureContext(&context);
    record = EXCEPTION_RECORD{};
    record.ExceptionCode = kStatusFatalAppExit;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(context.Eip));
    pointers = EXCEPTION_POINTERS{&record, &context};
    EnterCrash(&pointers, true);
}

uint32_t ModuleBaseOf(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCSTR>(address), &module)) {
        return 0;
    }
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module));
}

}  // namespace

void InstallAbortHooks() {
    for (Runtime& runtime : g_runtimes) {
        if (runtime.signal == nullptr) {
            // The reference keeps the runtime loaded while its signal table points at us.
            HMODULE module = nullptr;
            if (!GetModuleHandleExA(0, runtime.file, &module)) continue;
            runtime.signal = BindExport<SignalHandler __cdecl(int, SignalHandler)>(module, "signal");
            if (runtime.signal == nullptr) {
                FreeLibrary(module);
                continue;
            }
            runtime.abortEntry = EntryOf(module, "abort");
            runtime.raiseEntry = EntryOf(module, "raise");
        }
        const SignalHandler previous = runtime.signal(kSigAbrt, OnAbort);
        runtime.previous = previous == kSigErr ? kSigDfl : previous;
    }
}

void RemoveAbortHooks() {
    for (Runtime& runtime : g_runtimes) {
        if (runtime.signal == nullptr) continue;
        runtime.signal(kSigAbrt, runtime.previous);
        runtime.previous = kSigDfl;
    }
}

void PlaceAtAbortCaller(EXCEPTION_RECORD& record, CONTEXT& context, const StackBounds& stack) {
    EntryPoints excluded = {{ModuleBaseOf(reinterpret_cast<const void*>(&OnAbort))}, 1};
    EntryPoints entries = {{}, 0};
    for (const Runtime& runtime : g_runtimes) {
        if (runtime.signal == nullptr) continue;
        excluded.addresses[excluded.count++] = ModuleBaseOf(reinterpret_cast<const void*>(runtime.signal));
        entries.addresses[entries.count++] = runtime.abortEntry;
        entries.addresses[entries.count++] = runtime.raiseEntry;
    }
    // Under Wine the captured context can already stand at the return address into the caller
    // of raise (seen for a raise(SIGABRT) from a MinGW host): nothing to move then.
    const uint32_t eipBase = ModuleBaseOf(reinterpret_cast<const void*>(static_cast<uintptr_t>(context.Eip)));
    bool inExcluded = eipBase == 0;
    for (size_t i = 0; i < excluded.count; ++i) inExcluded = inExcluded || excluded.addresses[i] == eipBase;
    if (!inExcluded) return;
    CallerReturn caller;
    if (!FindCallerInProcess(context.Esp, context.Ebp, stack, excluded, entries, &caller)) return;
    context.Eip = caller.value;
    context.Esp = caller.stackAddress + 4;
    if (caller.callerFrame != 0) context.Ebp = caller.callerFrame;
    record.ExceptionAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(caller.value));
}
