#include "handler/RuntimeHooksWin.h"

#include <cstdint>

#include "base/BindExportWin.h"
#include "handler/EnterCrashWin.h"
#include "process/ProcessMemory.h"
#include "report/RuntimeReport.h"
#include "report/StackScanWin.h"

namespace zkexhand {

namespace {

using SignalHandler = void(__cdecl*)(int);
using InvalidParameterHandler = void(__cdecl*)(const wchar_t*, const wchar_t*, const wchar_t*, unsigned,
                                               uintptr_t);
using PurecallHandler = void(__cdecl*)();

constexpr int kSigAbrt = 22;  // SIGABRT in msvcrt and in the Universal CRT
const SignalHandler kSigDfl = nullptr;
const SignalHandler kSigErr = reinterpret_cast<SignalHandler>(static_cast<intptr_t>(-1));

// The runtime's functions through which the code a report stands for called in, by kind.
enum Entry {
    kAbort,
    kRaise,
    kAssert,
    kWideAssert,
    kInvalidParameter,
    kInvalidParameterNoInfo,
    kPurecall,
    kEntries
};
constexpr const char* kEntryNames[kEntries] = {
    "abort", "raise", "_assert", "_wassert", "_invalid_parameter", "_invalid_parameter_noinfo", "_purecall",
};

struct Runtime {
    const char* file;
    // Bound at the first installation that found the runtime loaded; the setters only where
    // the runtime exports them (msvcrt.dll before the Universal CRT does not).
    SignalHandler(__cdecl* signal)(int, SignalHandler);
    InvalidParameterHandler(__cdecl* setInvalidParameter)(InvalidParameterHandler);
    PurecallHandler(__cdecl* setPurecall)(PurecallHandler);
    SignalHandler previous;
    InvalidParameterHandler previousInvalidParameter;
    PurecallHandler previousPurecall;
    uint32_t entries[kEntries];
};
Runtime Runtimes[] = {
    {"msvcrt.dll", nullptr, nullptr, nullptr, kSigDfl, nullptr, nullptr, {}},
    {"ucrtbase.dll", nullptr, nullptr, nullptr, kSigDfl, nullptr, nullptr, {}},
};

uint32_t EntryOf(HMODULE module, const char* name) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(BindExport<void()>(module, name)));
}

// The record and context a hook's report stands on. Not racy: a second thread only
// overwrites what the gate then refuses, and the admitted report reads these before any other
// thread could reach here (it waits).
CONTEXT HookContext;
EXCEPTION_RECORD HookRecord;
EXCEPTION_POINTERS HookPointers;

// Captured here, in this library, so that the placement at the caller finds the runtime's
// frames above and the code that called into it above them. Wine's RtlCaptureContext reads
// its caller's Ebp and return address through Ebp: this function must keep a frame.
[[noreturn]] __attribute__((noinline, optimize("no-omit-frame-pointer"))) void EnterFromRuntime(
    DWORD code, DWORD count, const uint32_t* parameters) {
    HookContext = CONTEXT{};
    HookContext.ContextFlags = CONTEXT_FULL;
    RtlCaptureContext(&HookContext);
    HookRecord = EXCEPTION_RECORD{};
    HookRecord.ExceptionCode = code;
    HookRecord.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    HookRecord.ExceptionAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(HookContext.Eip));
    HookRecord.NumberParameters = count;
    for (DWORD i = 0; i < count; ++i) HookRecord.ExceptionInformation[i] = parameters[i];
    HookPointers = EXCEPTION_POINTERS{&HookRecord, &HookContext};
    EnterCrash(&HookPointers, true);
}

void __cdecl OnAbort(int) {
    // raise() sets the default handling before it calls a handler: a second abort on the way
    // (from code the report calls, a what()) would otherwise end the process with abort's own
    // code, not the crash code.
    for (const Runtime& runtime : Runtimes) {
        if (runtime.signal != nullptr) runtime.signal(kSigAbrt, OnAbort);
    }
    EnterFromRuntime(kStatusFatalAppExit, 0, nullptr);
}

// The process is dead: nothing to chain to.
void __cdecl OnInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                unsigned line, uintptr_t reserved) {
    const uint32_t parameters[kInvalidParameterCount] = {
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(expression)),
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(function)),
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file)), line, static_cast<uint32_t>(reserved)};
    EnterFromRuntime(kStatusInvalidCRuntimeParameter, kInvalidParameterCount, parameters);
}

void __cdecl OnPurecall() {
    const uint32_t parameters[1] = {kPureCallReport};
    EnterFromRuntime(kStatusFatalAppExit, 1, parameters);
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

bool Bind(Runtime& runtime) {
    if (runtime.signal != nullptr) return true;
    // The reference keeps the runtime loaded while its tables point at us.
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(0, runtime.file, &module)) return false;
    runtime.signal = BindExport<SignalHandler __cdecl(int, SignalHandler)>(module, "signal");
    if (runtime.signal == nullptr) {
        FreeLibrary(module);
        return false;
    }
    runtime.setInvalidParameter = BindExport<InvalidParameterHandler __cdecl(InvalidParameterHandler)>(
        module, "_set_invalid_parameter_handler");
    runtime.setPurecall =
        BindExport<PurecallHandler __cdecl(PurecallHandler)>(module, "_set_purecall_handler");
    for (int e = 0; e < kEntries; ++e) runtime.entries[e] = EntryOf(module, kEntryNames[e]);
    return true;
}

// Which assertion function, if any, the call that ends at returnAddress calls.
int AssertionCalled(uint32_t returnAddress) {
    uint32_t target = 0;
    if (FindCallTarget(LiveProcessMemory(), returnAddress, &target) != CallTarget::Known) return -1;
    for (const Runtime& runtime : Runtimes) {
        if (runtime.signal == nullptr) continue;
        if (target == runtime.entries[kAssert]) return kAssert;
        if (target == runtime.entries[kWideAssert]) return kWideAssert;
    }
    return -1;
}

// For a report made from abort: when the caller called _assert or _wassert, its three
// arguments (message, file, line) lie just above the return address.
void NoteAssertion(EXCEPTION_RECORD& record, const CallerReturn& caller) {
    if (record.ExceptionCode != kStatusFatalAppExit || record.NumberParameters != 0) return;
    const int called = AssertionCalled(caller.value);
    if (called < 0) return;
    uint32_t arguments[3];
    if (LiveProcessMemory().Read(caller.stackAddress + 4, arguments, sizeof(arguments)) != sizeof(arguments))
        return;
    record.NumberParameters = kAssertionCount;
    record.ExceptionInformation[0] = called == kAssert ? kAssertionReport : kWideAssertionReport;
    for (int i = 0; i < 3; ++i) record.ExceptionInformation[1 + i] = arguments[i];
}

}  // namespace

void InstallRuntimeHooks() {
    for (Runtime& runtime : Runtimes) {
        if (!Bind(runtime)) continue;
        const SignalHandler previous = runtime.signal(kSigAbrt, OnAbort);
        runtime.previous = previous == kSigErr ? kSigDfl : previous;
        if (runtime.setInvalidParameter != nullptr)
            runtime.previousInvalidParameter = runtime.setInvalidParameter(OnInvalidParameter);
        if (runtime.setPurecall != nullptr) runtime.previousPurecall = runtime.setPurecall(OnPurecall);
    }
}

void RemoveRuntimeHooks() {
    for (Runtime& runtime : Runtimes) {
        if (runtime.signal == nullptr) continue;
        runtime.signal(kSigAbrt, runtime.previous);
        runtime.previous = kSigDfl;
        if (runtime.setInvalidParameter != nullptr)
            runtime.setInvalidParameter(runtime.previousInvalidParameter);
        runtime.previousInvalidParameter = nullptr;
        if (runtime.setPurecall != nullptr) runtime.setPurecall(runtime.previousPurecall);
        runtime.previousPurecall = nullptr;
    }
}

void PlaceAtRuntimeCaller(EXCEPTION_RECORD& record, CONTEXT& context, const StackBounds& stack) {
    EntryPoints excluded = {{ModuleBaseOf(reinterpret_cast<const void*>(&OnAbort))}, 1};
    EntryPoints entries = {{}, 0};
    for (const Runtime& runtime : Runtimes) {
        if (runtime.signal == nullptr) continue;
        excluded.addresses[excluded.count++] = ModuleBaseOf(reinterpret_cast<const void*>(runtime.signal));
        for (uint32_t entry : runtime.entries) {
            if (entry != 0 && entries.count < EntryPoints::kMax) entries.addresses[entries.count++] = entry;
        }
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
    NoteAssertion(record, caller);
}

}  // namespace zkexhand
