#include "report/StackScanWin.h"

#include <windows.h>

#include "report/DebugHelpWin.h"
#include "report/LiveFrameInspectorWin.h"
#include "report/ProcessMemory.h"

namespace {

// A 32-bit address space has far fewer regions than this; each step passes one at least.
constexpr int kMaxRegions = 1 << 20;

// Built anew for each report, but too large for the little stack a report may have.
CodeMap g_code;

}  // namespace

void LearnLoadedCode(CodeMap& code) {
    const ProcessMemory& memory = LiveProcessMemory();
    uintptr_t at = 0x10000;  // nothing is ever mapped below
    for (int step = 0; step < kMaxRegions; ++step) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof(info)) == 0) return;
        const uintptr_t base = reinterpret_cast<uintptr_t>(info.BaseAddress);
        const uintptr_t next = base + info.RegionSize;
        // An image's first region holds its headers.
        if (info.Type == MEM_IMAGE && info.AllocationBase == info.BaseAddress)
            code.AddModule(memory, static_cast<uint32_t>(base));
        if (next <= at) return;  // the top of the address space
        at = next;
    }
}

void WriteStackScan(LineWriter& writer, uint32_t esp, const StackBounds& stack, bool withSymbols) {
    // The heading first: a fault while the code is learnt is then cut inside this section.
    writer.Write(kStackScanHeading);
    g_code.Clear();
    LearnLoadedCode(g_code);
    SymbolFrameInspector symbols;
    LiveFrameInspector exports;
    FrameInspector& inspector = withSymbols ? static_cast<FrameInspector&>(symbols) : exports;
    WriteStackScanLines(writer, LiveProcessMemory(), g_code, inspector, withSymbols, esp, stack);
}

const CodeMap& LearnReportCode() {
    g_code.Clear();
    LearnLoadedCode(g_code);
    return g_code;
}

bool FindCallerInProcess(uint32_t esp, uint32_t ebp, const StackBounds& stack, const EntryPoints& excluded,
                         const EntryPoints& entries, CallerReturn* found) {
    g_code.Clear();
    LearnLoadedCode(g_code);
    return FindCaller(LiveProcessMemory(), g_code, esp, ebp, stack, excluded, entries, found);
}
