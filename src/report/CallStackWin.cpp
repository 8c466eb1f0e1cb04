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
#include "report/StackScanWin.h"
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

// Where both walkers start for the context.
WalkStart StartOf(const CONTEXT& context, bool firstIsReturn) {
    LiveFrameInspector inspector;
    ReturnAddressTest returns(LiveProcessMemory(), LearnReportCode());
    return FindWalkStart(LiveProcessMemory(), inspector, returns,
                         FrameRegisters{context.Eip, context.Ebp, context.Esp}, firstIsReturn);
}

}  // namespace

void WriteCallStackByFrames(LineWriter& writer, const CONTEXT& context, const StackBounds& stack,
                            ModuleNameList& modules, bool firstIsReturn) {
    LiveFrameInspector inspector;
    const WalkStart start = StartOf(context, firstIsReturn);
    WriteCallStackByFrames(writer, LiveProcessMemory(), inspector,
                           FrameRegisters{start.registers.Eip, start.registers.Ebp, start.dumpFrom}, stack,
                           modules, start.firstIsReturn);
}

void WriteFileVersionData(LineWriter& writer, const ModuleNameList& modules) {
    LiveFrameInspector inspector;
    WriteFileVersionData(writer, inspector, modules);
}

void WriteCallStackByStackWalk(LineWriter& writer, CONTEXT* context, const StackBounds& bounds,
                               ModuleNameList& modules, bool firstIsReturn) {
    SymbolFrameInspector inspector;
    const ProcessMemory& memory = LiveProcessMemory();
    const WalkStart start = StartOf(*context, firstIsReturn);
    CallStackWriter stack(writer, memory, inspector, bounds, modules, start.firstIsReturn);
    stack.Begin(start.dumpFrom);

    STACKFRAME frame;
    StartWalkAt(frame, context, start.registers.Eip, start.registers.Ebp, start.registers.Esp);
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
