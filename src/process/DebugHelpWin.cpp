#include "process/DebugHelpWin.h"

#include <cstddef>
#include <cstring>

#include "base/BindExportWin.h"
#include "base/FaultInjection.h"
#include "base/PathCompare.h"
#include "process/CallFrameInfo.h"
#include "process/LogicalAddress.h"
#include "process/ProcessMemory.h"

namespace zkexhand {

DebugHelpEntryPoints DebugHelp = {};

namespace {

HMODULE DebugHelpModule = nullptr;  // once LoadDebugHelp has loaded it

constexpr char kDebugHelpFile[] = "\\IMAGEHLP.DLL";

HMODULE LoadFromSystemDirectory() {
    char path[MAX_PATH];
    const UINT length = GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0 || length + sizeof(kDebugHelpFile) > sizeof(path)) return nullptr;
    std::memcpy(path + length, kDebugHelpFile, sizeof(kDebugHelpFile));
    return LoadLibraryA(path);
}

// Binds one entry point into its slot; false when the library does not export it.
template <typename Fn>
bool Bind(HMODULE module, Fn*& slot, const char* name) {
    slot = BindExport<Fn>(module, name);
    return slot != nullptr;
}

// Asks IMAGEHLP to load a module's symbols only when the report first asks about it: loading
// every module's at SymInitialize is most of a report's time. Without the two calls, every
// module's symbols load at once, as before.
void DeferSymbolLoads(HMODULE module) {
    if (ZKE_INJECTED_REFUSAL("symsetoptions")) return;
    const auto getOptions = BindExport<decltype(::SymGetOptions)>(module, "SymGetOptions");
    const auto setOptions = BindExport<decltype(::SymSetOptions)>(module, "SymSetOptions");
    if (getOptions == nullptr || setOptions == nullptr) return;
    setOptions(getOptions() | SYMOPT_DEFERRED_LOADS);
}

// Bases of the modules whose symbols were asked for in this report; far more than a stack
// meets. Past the bound a module is simply loaded again, which IMAGEHLP refuses cheaply.
constexpr size_t kMaxSymbolModules = 1024;
uint32_t SymbolModules[kMaxSymbolModules];
size_t SymbolModuleCount = 0;
bool LoadOnDemand = false;

bool SymbolsKnown(uint32_t base) {
    for (size_t i = 0; i < SymbolModuleCount; ++i) {
        if (SymbolModules[i] == base) return true;
    }
    return false;
}

bool SymbolsRequested(uint32_t base) {
    if (SymbolsKnown(base)) return true;
    if (SymbolModuleCount < kMaxSymbolModules) SymbolModules[SymbolModuleCount++] = base;
    return false;
}

// The base of the image holding address, or 0.
uint32_t ImageBaseOf(uint32_t address) {
    MEMORY_BASIC_INFORMATION info;
    if (address == 0 ||
        VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), &info, sizeof(info)) ==
            0 ||
        info.Type != MEM_IMAGE)
        return 0;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info.AllocationBase));
}

}  // namespace

bool InSystemDirectory(uint32_t address) {
    const uint32_t base = ImageBaseOf(address);
    char directory[MAX_PATH];
    char path[MAX_PATH];
    const UINT length = GetSystemDirectoryA(directory, MAX_PATH);
    if (base == 0 || length == 0 || length >= MAX_PATH || ModuleFileNameAt(base, path, sizeof(path)) == 0)
        return false;
    const size_t pathLength = std::strlen(path);
    if (pathLength <= length || path[length] != '\\') return false;
    path[length] = '\0';
    return ComparePathNoCase(path, directory) == 0;
}

bool SymbolsLoadedFor(uint32_t address) {
    if (!LoadOnDemand) return true;
    const uint32_t base = ImageBaseOf(address);
    return base != 0 && SymbolsKnown(base);
}

void LoadSymbolsFor(uint32_t address) {
    if (!LoadOnDemand) return;
    const uint32_t base = ImageBaseOf(address);
    if (base == 0 || SymbolsRequested(base)) return;
    char path[MAX_PATH];
    if (ModuleFileNameAt(base, path, sizeof(path)) == 0) return;
    // Size 0: IMAGEHLP reads it from the image's headers.
    DebugHelp.SymLoadModule(GetCurrentProcess(), nullptr, path, nullptr, base, 0);
}

void LoadSymbolsForWalk(uint32_t address) {
    CfiSection table{};
    const uint32_t base = ImageBaseOf(address);
    if (base != 0 && InSystemDirectory(address) && FindCallFrameSection(LiveProcessMemory(), base, &table))
        return;
    LoadSymbolsFor(address);
}

bool LoadDebugHelp() {
    if (ZKE_INJECTED_REFUSAL("debughelp")) return false;
    const HMODULE module = LoadFromSystemDirectory();
    if (module == nullptr) return false;
    DebugHelpModule = module;
    if (!Bind(module, DebugHelp.SymInitialize, "SymInitialize") ||
        !Bind(module, DebugHelp.SymCleanup, "SymCleanup") ||
        !Bind(module, DebugHelp.StackWalk, "StackWalk") ||
        !Bind(module, DebugHelp.SymFunctionTableAccess, "SymFunctionTableAccess") ||
        !Bind(module, DebugHelp.SymGetModuleBase, "SymGetModuleBase") ||
        !Bind(module, DebugHelp.SymGetSymFromAddr, "SymGetSymFromAddr")) {
        return false;
    }
    SymbolModuleCount = 0;
    // Refusing SymSetOptions also refuses the loads on demand: every module's symbols then load
    // at once, as the tests that compare the two ways need.
    LoadOnDemand = !ZKE_INJECTED_REFUSAL("symloadmodule") && !ZKE_INJECTED_REFUSAL("symsetoptions") &&
                   Bind(module, DebugHelp.SymLoadModule, "SymLoadModule");
    if (!LoadOnDemand) DeferSymbolLoads(module);
    const bool initialised =
        DebugHelp.SymInitialize(GetCurrentProcess(), nullptr, LoadOnDemand ? FALSE : TRUE) != FALSE;
    if (!initialised) LoadOnDemand = false;
    return initialised;
}

bool UnDecorateTypeName(const char* decorated, char* text, DWORD size) {
    if (DebugHelpModule == nullptr) return false;
    const auto undecorate =
        BindExport<decltype(::UnDecorateSymbolName)>(DebugHelpModule, "UnDecorateSymbolName");
    // Name only, 32-bit decoding: a type's name as its declaration spells it.
    constexpr DWORD kTypeNameFlags = UNDNAME_NO_ARGUMENTS | UNDNAME_32_BIT_DECODE;
    return undecorate != nullptr && undecorate(decorated, text, size, kTypeNameFlags) != 0 && text[0] != '\0';
}

}  // namespace zkexhand
