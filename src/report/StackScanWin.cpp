#include "report/StackScanWin.h"

#include <windows.h>

#include "base/ReportFormat.h"
#include "image/MappedFileWin.h"
#include "image/PeImage.h"
#include "process/DebugHelpWin.h"
#include "process/ImageIdentity.h"
#include "process/LoadedImagesWin.h"
#include "process/ModulePathWin.h"
#include "process/ProcessMemory.h"
#include "report/LiveFrameInspectorWin.h"
#include "report/SymbolFrameInspectorWin.h"

namespace zkexhand {

namespace {

// Built anew for each report, but too large for the little stack a report may have.
CodeMap ReportCode;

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
    writer.Write(kStackScanOpening.text);
    ReportCode.Clear();
    LearnLoadedCode(ReportCode);
    SymbolFrameInspector symbols;
    LiveFrameInspector exports;
    FrameInspector& inspector = withSymbols ? static_cast<FrameInspector&>(symbols) : exports;
    WriteStackScanLines(writer, LiveProcessMemory(), ReportCode, inspector, esp, stack);
}

const CodeMap& LearnReportCode() {
    ReportCode.Clear();
    LearnLoadedCode(ReportCode);
    return ReportCode;
}

bool FindCallerInProcess(uint32_t esp, uint32_t ebp, const StackBounds& stack, const EntryPoints& excluded,
                         const EntryPoints& entries, CallerReturn* found) {
    ReportCode.Clear();
    LearnLoadedCode(ReportCode);
    return FindCaller(LiveProcessMemory(), ReportCode, esp, ebp, stack, excluded, entries, found);
}

void WriteThreadScan(LineWriter& writer, uint32_t eip, uint32_t esp, const StackBounds* stack,
                     bool withSymbols) {
    // Symbols of the modules the call stack and the scan met; the others are named by their
    // exports, so that other threads' system frames do not load more modules' symbols.
    SymbolFrameInspector symbols(false);
    LiveFrameInspector exports;
    FrameInspector& inspector = withSymbols ? static_cast<FrameInspector&>(symbols) : exports;
    WriteThreadScanLines(writer, LiveProcessMemory(), ReportCode, inspector, eip, esp, stack);
}

}  // namespace zkexhand
