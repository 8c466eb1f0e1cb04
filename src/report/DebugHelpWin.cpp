#include "report/DebugHelpWin.h"

#include <cstddef>
#include <cstring>

#include "base/BindExportWin.h"
#include "base/FaultInjection.h"
#include "report/CallStack.h"
#include "report/LiveFrameInspectorWin.h"
#include "report/LogicalAddress.h"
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

// Bases of the modules whose symbols were asked for in this report; far more than a stack
// meets. Past the bound a module is simply loaded again, which IMAGEHLP refuses cheaply.
constexpr size_t kMaxSymbolModules = 1024;
uint32_t g_symbolModules[kMaxSymbolModules];
size_t g_symbolModuleCount = 0;
bool g_loadOnDemand = false;

bool SymbolsKnown(uint32_t base) {
    for (size_t i = 0; i < g_symbolModuleCount; ++i) {
        if (g_symbolModules[i] == base) return true;
    }
    return false;
}

bool SymbolsRequested(uint32_t base) {
    if (SymbolsKnown(base)) return true;
    if (g_symbolModuleCount < kMaxSymbolModules) g_symbolModules[g_symbolModuleCount++] = base;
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

// StackWalk's module-base and function-table routines: the module's symbols first, then
// IMAGEHLP's own answer.
DWORD CALLBACK ModuleBaseOnDemand(HANDLE process, DWORD address) {
    LoadSymbolsFor(address);
    return DebugHelp.SymGetModuleBase(process, address);
}

PVOID CALLBACK FunctionTableOnDemand(HANDLE process, DWORD address) {
    LoadSymbolsFor(address);
    return DebugHelp.SymFunctionTableAccess(process, address);
}

}  // namespace

bool SymbolsLoadedFor(uint32_t address) {
    if (!g_loadOnDemand) return true;
    const uint32_t base = ImageBaseOf(address);
    return base != 0 && SymbolsKnown(base);
}

void LoadSymbolsFor(uint32_t address) {
    if (!g_loadOnDemand) return;
    const uint32_t base = ImageBaseOf(address);
    if (base == 0 || SymbolsRequested(base)) return;
    char path[MAX_PATH];
    if (ModuleFileNameAt(base, path, sizeof(path)) == 0) return;
    // Size 0: IMAGEHLP reads it from the image's headers.
    DebugHelp.SymLoadModule(GetCurrentProcess(), nullptr, path, nullptr, base, 0);
}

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
    g_symbolModuleCount = 0;
    // Refusing SymSetOptions also refuses the loads on demand: every module's symbols then load
    // at once, as the tests that compare the two ways need.
    g_loadOnDemand = !ZKE_INJECTED_REFUSAL("symloadmodule") && !ZKE_INJECTED_REFUSAL("symsetoptions") &&
                     Bind(module, DebugHelp.SymLoadModule, "SymLoadModule");
    if (!g_loadOnDemand) DeferSymbolLoads(module);
    const bool initialised =
        DebugHelp.SymInitialize(GetCurrentProcess(), nullptr, g_loadOnDemand ? FALSE : TRUE) != FALSE;
    if (!initialised) g_loadOnDemand = false;
    return initialised;
}

static_assert(offsetof(IMAGEHLP_SYMBOL, Name) + kMaxSymbolName + 1 <= kSymbolBufferSize, "name area");

bool SymbolFrameInspector::FindNearestSymbol(uint32_t pc, char (&name)[kSymbolNameSize],
                                             uint32_t* displacement) {
    auto* symbol = reinterpret_cast<IMAGEHLP_SYMBOL*>(buffer_);
    symbol->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
    symbol->MaxNameLength = kMaxSymbolName;
    DWORD distance = 0;
    const bool loaded = loadModules_ ? (LoadSymbolsFor(pc), true) : SymbolsLoadedFor(pc);
    if (!loaded || !DebugHelp.SymGetSymFromAddr(GetCurrentProcess(), pc, &distance, symbol))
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

namespace {

// A walk that starts from (pc, fp, sp), in both the frame and the context.
void StartWalkAt(STACKFRAME& frame, CONTEXT* context, uint32_t pc, uint32_t fp, uint32_t sp) {
    std::memset(&frame, 0, sizeof(frame));
    frame.AddrPC.Offset = pc;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = fp;
    frame.AddrFrame.Mode = AddrModeFlat;
    frame.AddrStack.Offset = sp;
    frame.AddrStack.Mode = AddrModeFlat;
    context->Eip = pc;
    context->Ebp = fp;
    context->Esp = sp;
}

// A recursion's frames after the one StackWalk gave at (pc, fp), from previousFp, the frame
// before it at the same code address: StackWalk takes long for each frame, a stack overflow
// has tens of thousands. Where the chain of saved frame pointers led from previousFp to
// (fp, pc), it is followed while it leads to pc again, each frame handed to the writer, which
// folds it; true when it went on, with the walk restarted at the first frame of other code
// (the recursing function keeps frame pointers, its callers need not).
// False with the walk as it was when the chain does not agree; *ended when the walk ends.
bool SkipRecursion(CallStackWriter& stack, const ProcessMemory& memory, uint32_t previousFp, uint32_t pc,
                   uint32_t fp, STACKFRAME& frame, CONTEXT* context, bool* ended) {
    *ended = false;
    uint32_t next = 0, ret = 0;
    if (!NextFrame(memory, previousFp, &next, &ret) || next != fp || ret != pc) return false;
    bool moved = false;
    while (NextFrame(memory, fp, &next, &ret) && ret == pc) {
        if (!stack.WriteFrame(ret, next)) {
            *ended = true;
            return true;
        }
        fp = next;
        moved = true;
    }
    if (!moved) return false;
    // The caller's registers as the return to it leaves them, whatever the caller keeps in
    // ebp: StackWalk goes on from there.
    uint32_t words[2];
    if (memory.Read(fp, words, sizeof(words)) != sizeof(words) || words[1] == 0) {
        *ended = true;
        return true;
    }
    StartWalkAt(frame, context, words[1], words[0], fp + 8);
    return true;
}

}  // namespace

void WriteCallStackByStackWalk(LineWriter& writer, CONTEXT* context, const StackBounds& bounds,
                               ModuleNameList& modules, bool firstIsReturn) {
    SymbolFrameInspector inspector;
    const ProcessMemory& memory = LiveProcessMemory();
    CallStackWriter stack(writer, memory, inspector, bounds, modules, firstIsReturn);
    stack.Begin(context->Esp);

    STACKFRAME frame;
    StartWalkAt(frame, context, context->Eip, context->Ebp, context->Esp);
    uint32_t previousPc = 0, previousFp = 0;
    // WriteFrame refuses after kMaxFrames blocks or at a frame it has written already, which
    // ends a walk that StackWalk would not.
    while (DebugHelp.StackWalk(IMAGE_FILE_MACHINE_I386, GetCurrentProcess(), GetCurrentThread(), &frame,
                               context, nullptr, FunctionTableOnDemand, ModuleBaseOnDemand, nullptr)) {
        if (frame.AddrFrame.Offset == 0) break;
        const uint32_t pc = frame.AddrPC.Offset, fp = frame.AddrFrame.Offset;
        if (!stack.WriteFrame(pc, fp)) break;
        bool ended = false;
        if (pc == previousPc && SkipRecursion(stack, memory, previousFp, pc, fp, frame, context, &ended)) {
            if (ended) break;
            previousPc = previousFp = 0;
            continue;
        }
        previousPc = pc;
        previousFp = fp;
    }
    stack.End();
}

bool UnDecorateTypeName(const char* decorated, char* text, DWORD size) {
    if (g_debugHelp == nullptr) return false;
    const auto undecorate = BindExport<decltype(::UnDecorateSymbolName)>(g_debugHelp, "UnDecorateSymbolName");
    // Name only, 32-bit decoding: a type's name as its declaration spells it.
    constexpr DWORD kTypeNameFlags = UNDNAME_NO_ARGUMENTS | UNDNAME_32_BIT_DECODE;
    return undecorate != nullptr && undecorate(decorated, text, size, kTypeNameFlags) != 0 && text[0] != '\0';
}
