#include "report/CallStackWin.h"

#include "process/ProcessMemory.h"
#include "report/CallStack.h"
#include "report/LiveFrameInspectorWin.h"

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
