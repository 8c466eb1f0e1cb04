// The host whose crash the report-cost harness times: it faults ten frames deep, after
// stamping the time into the harness's shared block, and is built twice, with DWARF 4 debug
// information (as the end-to-end hosts are, so that IMAGEHLP names its functions) and
// stripped.
//
//   ReportCostHost <mode> <appName> <mappingName|-> [<dlls> <D|P>]
//
// With dlls, a crashing mode first loads that many extra modules (CostDllD001.dll ... with
// DWARF, CostDllP001.dll ... stripped, beside the executable) and parks four threads, as a
// larger application would have them.
//
// Modes that crash:
//   ours      loads ZKExHand.dll beside itself and installs it under appName
//   ours-throw  the same, and the deepest frame throws a C++ exception nobody catches
//   none      installs nothing: the platform's default handling ends the process
//   minidump  a top-level filter that writes <appName>.dmp (MiniDumpNormal) beside the
//             executable with DbgHelp's MiniDumpWriteDump and then lets the process end
// Modes that time steps in-process and exit 0 (slots in CostRecord.h):
//   install           LoadLibraryA of ZKExHand.dll, the first and the later NewExceptionHandler
//   install-after-user32  the same after LoadLibraryA("user32.dll"), which ZKExHand.dll imports
//   symbols-invade    IMAGEHLP as the report uses it: SymInitialize(process, NULL, TRUE)
//   symbols-deferred  the same after SymSetOptions(SYMOPT_DEFERRED_LOADS)
//   symbols-none      SymInitialize(process, NULL, FALSE), then SymLoadModule for this
//                     executable only
#include <windows.h>
// The DbgHelp and IMAGEHLP declarations need windows.h first.
#include <dbghelp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "CostRecord.h"
#include "ZKExHand.h"

namespace {

CostRecord* g_record = nullptr;
const char* g_appName = nullptr;
volatile int* volatile g_null = nullptr;
volatile int g_sink = 0;
bool g_throw = false;

class cost_error : public std::runtime_error {
  public:
    explicit cost_error(const char* text) : std::runtime_error(text) {}
};

int64_t Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Frame<0> stamps the time and faults; Frame<N> calls Frame<N-1>, so a fault in Frame<0>
// reached through Frame<9> has ten frames of this executable on the stack above main.
template <int N>
__attribute__((noinline)) void Frame() {
    Frame<N - 1>();
    g_sink = g_sink + N;  // keeps the call from becoming a tail jump
}

template <>
__attribute__((noinline)) void Frame<0>() {
    g_record->faultStamp = Now();
    if (g_throw) throw cost_error("order total over limit: 15");
    *g_null = 1;
}

using FrameFn = void (*)();
constexpr FrameFn kFrames[] = {Frame<0>, Frame<1>, Frame<2>, Frame<3>, Frame<4>,
                               Frame<5>, Frame<6>, Frame<7>, Frame<8>, Frame<9>};

// Beside this executable: <appName><extension>.
void BesideHost(const char* extension, char (&path)[MAX_PATH]) {
    char host[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, host, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) ExitProcess(6);
    char* slash = std::strrchr(host, '\\');
    if (slash != nullptr) slash[1] = '\0';
    std::snprintf(path, sizeof(path), "%s%s%s", host, g_appName, extension);
}

// ---- the crashing modes ----

using NewHandlerFn = ZKExceptionHandle(__cdecl*)(int, const char*);
using DeleteHandlerFn = void(__cdecl*)(ZKExceptionHandle);

template <typename Fn>
Fn* Bind(HMODULE module, const char* name) {
    return reinterpret_cast<Fn*>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

HMODULE LoadReporter(NewHandlerFn* install, DeleteHandlerFn* remove) {
    HMODULE module = LoadLibraryA("ZKExHand.dll");
    if (module == nullptr) ExitProcess(3);
    *install = reinterpret_cast<NewHandlerFn>(Bind<void()>(module, "NewExceptionHandler"));
    *remove = reinterpret_cast<DeleteHandlerFn>(Bind<void()>(module, "DeleteExceptionHandler"));
    if (*install == nullptr || *remove == nullptr) ExitProcess(4);
    return module;
}

using MiniDumpWriteDumpFn = BOOL WINAPI(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                        PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

// The filter a team without a reporter of its own would write: DbgHelp loaded at the crash,
// one MiniDumpNormal dump, then the platform ends the process with the exception's code.
LONG WINAPI MiniDumpFilter(EXCEPTION_POINTERS* pointers) {
    HMODULE dbghelp = LoadLibraryA("dbghelp.dll");
    auto* writeDump = dbghelp != nullptr ? Bind<MiniDumpWriteDumpFn>(dbghelp, "MiniDumpWriteDump") : nullptr;
    char path[MAX_PATH];
    BesideHost(".dmp", path);
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (writeDump != nullptr && file != INVALID_HANDLE_VALUE) {
        MINIDUMP_EXCEPTION_INFORMATION exception;
        exception.ThreadId = GetCurrentThreadId();
        exception.ExceptionPointers = pointers;
        exception.ClientPointers = FALSE;
        writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &exception, nullptr,
                  nullptr);
    }
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return EXCEPTION_EXECUTE_HANDLER;
}

// ---- the larger process ----

HANDLE g_never = nullptr;
volatile LONG g_parked = 0;

DWORD WINAPI Parked(void*) {
    InterlockedIncrement(&g_parked);
    WaitForSingleObject(g_never, INFINITE);
    return 0;
}

void GrowProcess(int dlls, char kind) {
    char path[MAX_PATH];
    for (int i = 1; i <= dlls; ++i) {
        std::snprintf(path, sizeof(path), "CostDll%c%03d.dll", kind, i);
        if (LoadLibraryA(path) == nullptr) ExitProcess(11);
    }
    g_never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    constexpr int kThreads = 4;
    for (int i = 0; i < kThreads; ++i) {
        if (CreateThread(nullptr, 0, Parked, nullptr, 0, nullptr) == nullptr) ExitProcess(12);
    }
    while (InterlockedCompareExchange(&g_parked, 0, 0) < kThreads) Sleep(1);
}

// ---- the timing modes ----

int64_t Median(int64_t* values, int count) {
    std::sort(values, values + count);
    return values[count / 2];
}

void TimeInstall(bool user32First) {
    NewHandlerFn install;
    DeleteHandlerFn remove;
    int64_t start = Now();
    if (user32First) {
        if (LoadLibraryA("user32.dll") == nullptr) ExitProcess(3);
        g_record->steps[kPreloadStep] = Now() - start;
        start = Now();
    }
    LoadReporter(&install, &remove);
    g_record->steps[kLoadReporterStep] = Now() - start;

    start = Now();
    ZKExceptionHandle first = install(0, g_appName);
    g_record->steps[kFirstInstallStep] = Now() - start;
    if (first == nullptr) ExitProcess(5);

    // Later calls each put a handler over the one before and take it away again.
    constexpr int kLaterCalls = 101;
    int64_t later[kLaterCalls];
    for (int64_t& ticks : later) {
        start = Now();
        ZKExceptionHandle handle = install(0, g_appName);
        ticks = Now() - start;
        if (handle == nullptr) ExitProcess(5);
        remove(handle);
    }
    g_record->steps[kLaterInstallStep] = Median(later, kLaterCalls);
    remove(first);
}

using SymInitializeFn = BOOL WINAPI(HANDLE, PCSTR, BOOL);
using SymCleanupFn = BOOL WINAPI(HANDLE);
using SymSetOptionsFn = DWORD WINAPI(DWORD);
using SymGetOptionsFn = DWORD WINAPI();
using SymGetSymFromAddrFn = BOOL WINAPI(HANDLE, DWORD, PDWORD, PIMAGEHLP_SYMBOL);
using SymLoadModuleFn = DWORD WINAPI(HANDLE, HANDLE, PCSTR, PCSTR, DWORD, DWORD);

// IMAGEHLP as the report meets it: the reporter loaded (so the same modules are in the
// process), IMAGEHLP.DLL from the system directory, then the steps the mode names.
void TimeSymbols(const char* mode) {
    NewHandlerFn install;
    DeleteHandlerFn remove;
    LoadReporter(&install, &remove);

    int64_t start = Now();
    char path[MAX_PATH];
    const UINT length = GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0 || length + sizeof("\\IMAGEHLP.DLL") > sizeof(path)) ExitProcess(6);
    std::strcpy(path + length, "\\IMAGEHLP.DLL");
    HMODULE imagehlp = LoadLibraryA(path);
    if (imagehlp == nullptr) ExitProcess(7);
    auto* symInitialize = Bind<SymInitializeFn>(imagehlp, "SymInitialize");
    auto* symCleanup = Bind<SymCleanupFn>(imagehlp, "SymCleanup");
    auto* symGetSymFromAddr = Bind<SymGetSymFromAddrFn>(imagehlp, "SymGetSymFromAddr");
    auto* symSetOptions = Bind<SymSetOptionsFn>(imagehlp, "SymSetOptions");
    auto* symGetOptions = Bind<SymGetOptionsFn>(imagehlp, "SymGetOptions");
    auto* symLoadModule = Bind<SymLoadModuleFn>(imagehlp, "SymLoadModule");
    if (symInitialize == nullptr || symCleanup == nullptr || symGetSymFromAddr == nullptr ||
        symSetOptions == nullptr || symGetOptions == nullptr || symLoadModule == nullptr)
        ExitProcess(8);
    g_record->steps[kLoadDebugHelpStep] = Now() - start;

    const HANDLE process = GetCurrentProcess();
    g_record->symbolOptions = symGetOptions();
    start = Now();
    BOOL initialized;
    if (std::strcmp(mode, "symbols-invade") == 0) {
        initialized = symInitialize(process, nullptr, TRUE);
    } else if (std::strcmp(mode, "symbols-deferred") == 0) {
        symSetOptions(symGetOptions() | SYMOPT_DEFERRED_LOADS);
        initialized = symInitialize(process, nullptr, TRUE);
    } else {
        char host[MAX_PATH];
        const DWORD hostLength = GetModuleFileNameA(nullptr, host, MAX_PATH);
        if (hostLength == 0 || hostLength >= MAX_PATH) ExitProcess(6);
        initialized = symInitialize(process, nullptr, FALSE) &&
                      symLoadModule(process, nullptr, host, nullptr,
                                    reinterpret_cast<DWORD>(GetModuleHandleA(nullptr)), 0) != 0;
    }
    g_record->steps[kSymInitializeStep] = Now() - start;
    if (!initialized) ExitProcess(9);

    // Addresses inside the functions, as return addresses would be: the ten frames, and the
    // thread's start in KERNEL32 and NTDLL, which a walk past main meets.
    DWORD addresses[kSymbolLookups];
    int count = 0;
    for (FrameFn frame : kFrames) addresses[count++] = reinterpret_cast<DWORD>(frame) + 1;
    addresses[count++] =
        reinterpret_cast<DWORD>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "BaseThreadInitThunk")) + 1;
    addresses[count++] =
        reinterpret_cast<DWORD>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlUserThreadStart")) + 1;

    alignas(IMAGEHLP_SYMBOL) unsigned char buffer[sizeof(IMAGEHLP_SYMBOL) + 512];
    auto* symbol = reinterpret_cast<IMAGEHLP_SYMBOL*>(buffer);
    start = Now();
    for (DWORD address : addresses) {
        std::memset(buffer, 0, sizeof(buffer));
        symbol->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
        symbol->MaxNameLength = 512;
        DWORD displacement = 0;
        if (address > 1 && symGetSymFromAddr(process, address, &displacement, symbol))
            ++g_record->symbolsFound;
    }
    g_record->steps[kSymbolLookupStep] = Now() - start;

    start = Now();
    symCleanup(process);
    g_record->steps[kSymCleanupStep] = Now() - start;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const char* mode = argv[1];
    g_appName = argv[2];
    static CostRecord unshared;  // "-" for the mapping: run by hand, nothing to report to
    if (std::strcmp(argv[3], "-") == 0) {
        g_record = &unshared;
    } else {
        HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, argv[3]);
        if (mapping == nullptr) return 2;
        g_record = static_cast<CostRecord*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(CostRecord)));
        if (g_record == nullptr) return 2;
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    g_record->frequency = frequency.QuadPart;

    if (std::strcmp(mode, "ours") == 0 || std::strcmp(mode, "ours-throw") == 0) {
        g_throw = std::strcmp(mode, "ours-throw") == 0;
        NewHandlerFn install;
        DeleteHandlerFn remove;
        LoadReporter(&install, &remove);
        if (install(0, g_appName) == nullptr) return 5;
    } else if (std::strcmp(mode, "minidump") == 0) {
        SetUnhandledExceptionFilter(MiniDumpFilter);
    } else if (std::strcmp(mode, "install") == 0 || std::strcmp(mode, "install-after-user32") == 0) {
        TimeInstall(std::strcmp(mode, "install") != 0);
        return 0;
    } else if (std::strncmp(mode, "symbols-", 8) == 0) {
        TimeSymbols(mode);
        return 0;
    } else if (std::strcmp(mode, "none") != 0) {
        return 2;
    }
    if (argc >= 6) GrowProcess(std::atoi(argv[4]), argv[5][0]);
    Frame<9>();
    return 10;  // the fault did not happen
}
