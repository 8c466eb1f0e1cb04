#include "report/CallStackWin.h"

#include "report/CallStack.h"
#include "report/LiveFrameInspectorWin.h"
#include "report/ProcessMemory.h"

void WriteCallStackByFrames(LineWriter& writer, const CONTEXT& context, bool firstIsReturn) {
    LiveFrameInspector inspector;
    WriteCallStackByFrames(writer, LiveProcessMemory(), inspector,
                           FrameRegisters{context.Eip, context.Ebp, context.Esp}, firstIsReturn);
}
