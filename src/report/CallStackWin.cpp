#include "report/CallStackWin.h"

#include <cstring>

#include "base/PathCompare.h"
#include "process/DebugHelpWin.h"
#include "process/LoadedImagesWin.h"
#include "process/LogicalAddress.h"
#include "process/ProcessMemory.h"
#include "report/CallStack.h"
#include "report/LiveFrameInspectorWin.h"
#include "report/ModuleVersionReport.h"
#include "report/ReportSection.h"
#include "report/SymbolFrameInspectorWin.h"

namespace zkexhand {

namespace {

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

void WriteCallStackByFrames(LineWriter& writer, const CONTEXT& context, const StackBounds& stack,
                            ModuleNameList& modules, bool firstIsReturn) {
    LiveFrameInspector inspector;
    WriteCallStackByFrames(writer, LiveProcessMemory(), inspector,
                           FrameRegisters{context.Eip, context.Ebp, context.Esp}, stack, modules,
                           firstIsReturn);
}

void WriteFileVersionData(LineWriter& writer, const ModuleNameList& modules) {
    LiveFrameInspector inspector;
    WriteFileVersionData(writer, inspector, modules);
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
                               context, nullptr, FunctionTableOnDemand, ModuleBaseOnDemand, nullptr)) {
        if (frame.AddrFrame.Offset == 0) break;
        if (!stack.WriteFrame(frame.AddrPC.Offset, frame.AddrFrame.Offset)) break;
    }
}

namespace {

// The base of the loaded image whose file name is modulePath; 0 when none is.
uintptr_t LoadedImageNamed(const char* modulePath) {
    uintptr_t found = 0;
    ForEachLoadedImage([&](uint32_t base) {
        char name[kPathCapacity];
        if (found == 0 && ModuleFileNameAt(base, name, sizeof(name)) != 0 &&
            ComparePathNoCase(name, modulePath) == 0)
            found = base;
    });
    return found;
}

// Version blocks from the images in memory, each under a guard of its own.
class LoadedImageInspector : public LiveFrameInspector {
  public:
    void WriteModuleVersionData(LineWriter& writer, const char* modulePath) override {
        RunReportSection(writer, [&] {
            const uintptr_t base = LoadedImageNamed(modulePath);
            if (base != 0)
                WriteLoadedModuleVersionData(writer, modulePath, reinterpret_cast<const void*>(base));
        });
    }
};

}  // namespace

void WriteFileVersionDataFromImages(LineWriter& writer, const ModuleNameList& modules) {
    LoadedImageInspector inspector;
    WriteFileVersionData(writer, inspector, modules);
}

}  // namespace zkexhand
