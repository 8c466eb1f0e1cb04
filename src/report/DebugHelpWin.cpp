#include "report/DebugHelpWin.h"

#include <cstddef>
#include <cstring>

#include "base/BindExportWin.h"
#include "base/FaultInjection.h"
#include "report/CallStack.h"
#include "report/LiveFrameInspectorWin.h"
#include "report/ProcessMemory.h"

DebugHelpEntryPoints DebugHelp = {};

namespace {

HMODULE g_debugHelp = nullptr;  // once LoadDebugHelp has loaded it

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

constexpr DWORD kMaxSymbolName = 512;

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

}  // namespace

bool LoadDebugHelp() {
    if (ZKE_INJECTED_REFUSAL("debughelp")) return false;
    const HMODULE module = LoadFromSystemDirectory();
    if (module == nullptr) return false;
    g_debugHelp = module;
    if (!Bind(module, DebugHelp.SymInitialize, "SymInitialize") ||
        !Bind(module, DebugHelp.SymCleanup, "SymCleanup") ||
        !Bind(module, DebugHelp.StackWalk, "StackWalk") ||
        !Bind(module, DebugHelp.SymFunctionTableAccess, "SymFunctionTableAccess") ||
        !Bind(module, DebugHelp.SymGetModuleBase, "SymGetModuleBase") ||
        !Bind(module, DebugHelp.SymGetSymFromAddr, "SymGetSymFromAddr")) {
        return false;
    }
    DeferSymbolLoads(module);
    return DebugHelp.SymInitialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
}

static_assert(offsetof(IMAGEHLP_SYMBOL, Name) + kMaxSymbolName + 1 <= kSymbolBufferSize, "name area");

bool SymbolFrameInspector::FindNearestSymbol(uint32_t pc, char (&name)[kSymbolNameSize],
                                             uint32_t* displacement) {
    auto* symbol = reinterpret_cast<IMAGEHLP_SYMBOL*>(buffer_);
    symbol->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
    symbol->MaxNameLength = kMaxSymbolName;
    DWORD distance = 0;
    if (!DebugHelp.SymGetSymFromAddr(GetCurrentProcess(), pc, &distance, symbol))
        return LiveFrameInspector::FindNearestSymbol(pc, name, displacement);
    size_t length = 0;
    while (length < kMaxSymbolName && length + 1 < kSymbolNameSize && symbol->Name[length] != '\0') {
        name[length] = symbol->Name[length];
        ++length;
    }
    name[length] = '\0';
    *displacement = distance;
    return true;
}

void WriteCallStackByStackWalk(LineWriter& writer, CONTEXT* context, const StackBounds& bounds,
                               ModuleNameList& modules, bool firstIsReturn) {
    SymbolFrameInspector inspector;
    CallStackWriter stack(writer, LiveProcessMemory(), inspector, bounds, modules, firstIsReturn);
    stack.Begin(context->Esp);

    STACKFRAME frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.AddrPC.Offset = context->Eip;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = context->Ebp;
    frame.AddrFrame.Mode = AddrModeFlat;
    frame.AddrStack.Offset = context->Esp;
    frame.AddrStack.Mode = AddrModeFlat;
    // WriteFrame refuses after kMaxFrames blocks or at a frame it has written already, which
    // ends a walk that StackWalk would not.
    while (DebugHelp.StackWalk(IMAGE_FILE_MACHINE_I386, GetCurrentProcess(), GetCurrentThread(), &frame,
                               context, nullptr, DebugHelp.SymFunctionTableAccess, DebugHelp.SymGetModuleBase,
                               nullptr)) {
        if (frame.AddrFrame.Offset == 0) break;
        if (!stack.WriteFrame(frame.AddrPC.Offset, frame.AddrFrame.Offset)) break;
    }
}

bool UnDecorateTypeName(const char* decorated, char* text, DWORD size) {
    if (g_debugHelp == nullptr) return false;
    const auto undecorate = BindExport<decltype(::UnDecorateSymbolName)>(g_debugHelp, "UnDecorateSymbolName");
    // Name only, 32-bit decoding: a type's name as its declaration spells it.
    constexpr DWORD kTypeNameFlags = UNDNAME_NO_ARGUMENTS | UNDNAME_32_BIT_DECODE;
    return undecorate != nullptr && undecorate(decorated, text, size, kTypeNameFlags) != 0 && text[0] != '\0';
}
