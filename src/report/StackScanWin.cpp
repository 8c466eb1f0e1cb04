#include "report/StackScanWin.h"

#include <windows.h>

#include "image/MappedFileWin.h"
#include "image/PeImage.h"
#include "report/DebugHelpWin.h"
#include "report/ImageIdentity.h"
#include "report/LiveFrameInspectorWin.h"
#include "report/LoadedImagesWin.h"
#include "report/ModulePathWin.h"
#include "report/ProcessMemory.h"

namespace {

// Built anew for each report, but too large for the little stack a report may have.
CodeMap g_code;

}  // namespace

void LearnLoadedCode(CodeMap& code) {
    const ProcessMemory& memory = LiveProcessMemory();
    ForEachLoadedImage([&](uint32_t base) {
        if (code.AddModule(memory, base)) return;
        // An image whose header in memory is gone: its file's header, when that is the image's.
        ImageIdentity identity;
        MappedFile file;
        if (ReadLoadedIdentity(memory, base, &identity) || !MapModuleFile(base, file)) return;
        code.AddModuleFromFile(PeImage(file.Bytes(), file.Size()), base);
    });
}

void WriteStackScan(LineWriter& writer, uint32_t esp, const StackBounds& stack, bool withSymbols) {
    // The heading first: a fault while the code is learnt is then cut inside this section.
    writer.Write(kStackScanHeading);
    g_code.Clear();
    LearnLoadedCode(g_code);
    SymbolFrameInspector symbols;
    LiveFrameInspector exports;
    FrameInspector& inspector = withSymbols ? static_cast<FrameInspector&>(symbols) : exports;
    WriteStackScanLines(writer, LiveProcessMemory(), g_code, inspector, esp, stack);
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

void WriteThreadScan(LineWriter& writer, uint32_t eip, uint32_t esp, const StackBounds* stack,
                     bool withSymbols) {
    // Symbols of the modules the call stack and the scan met; the others are named by their
    // exports, so that other threads' system frames do not load more modules' symbols.
    SymbolFrameInspector symbols(false);
    LiveFrameInspector exports;
    FrameInspector& inspector = withSymbols ? static_cast<FrameInspector&>(symbols) : exports;
    WriteThreadScanLines(writer, LiveProcessMemory(), g_code, inspector, eip, esp, stack);
}
