#include "report/CallStackWin.h"

#include "report/CallStack.h"
#include "report/LiveFrameInspectorWin.h"
#include "report/ProcessMemory.h"

void WriteCallStackByFrames(LineWriter& writer, const CONTEXT& context, ModuleNameList& modules) {
    LiveFrameInspector inspector;
    WriteCallStackByFrames(writer, LiveProcessMemory(), inspector,
                           FrameRegisters{context.Eip, context.Ebp, context.Esp}, modules);
}

void WriteFileVersionData(LineWriter& writer, const ModuleNameList& modules) {
    LiveFrameInspector inspector;
    WriteFileVersionData(writer, inspector, modules);
}
