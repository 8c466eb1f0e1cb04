#include "report/CallStackWin.h"

#include <cstring>

#include "process/DebugHelpWin.h"
#include "process/ProcessMemory.h"
#include "report/CallStack.h"
#include "report/LiveFrameInspectorWin.h"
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

}  // namespace zkexhand
