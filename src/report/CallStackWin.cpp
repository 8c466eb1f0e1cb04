#include "report/CallStackWin.h"

#include <cstring>

#include "base/PathCompare.h"
#include "process/CallFrameInfo.h"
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

// Whether StackWalk is stepping out of the walk's innermost frame. There a system module's
// code without a table row (a system call's stub, where a hung thread waits) can need its
// symbols to be stepped out of at all; further out (the thread's outermost frame) the walk ends
// anyway, and loading them cost a third of a report.
bool AtInnermostFrame = false;

// StackWalk's module-base and function-table routines: the module's symbols first, then
// IMAGEHLP's own answer.
void LoadSymbolsForStackWalk(uint32_t address) {
    if (AtInnermostFrame) {
        LoadSymbolsFor(address);
    } else {
        LoadSymbolsForWalk(address);
    }
}

DWORD CALLBACK ModuleBaseOnDemand(HANDLE process, DWORD address) {
    LoadSymbolsForStackWalk(address);
    return DebugHelp.SymGetModuleBase(process, address);
}

PVOID CALLBACK FunctionTableOnDemand(HANDLE process, DWORD address) {
    LoadSymbolsForStackWalk(address);
    return DebugHelp.SymFunctionTableAccess(process, address);
}

// One step of IMAGEHLP's walk.
bool WalkOneFrame(STACKFRAME& frame, CONTEXT* context) {
    return DebugHelp.StackWalk(IMAGE_FILE_MACHINE_I386, GetCurrentProcess(), GetCurrentThread(), &frame,
                               context, nullptr, FunctionTableOnDemand, ModuleBaseOnDemand, nullptr) != FALSE;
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
// folds it; true when it went on, with *resume the registers of the first frame of other code
// (the recursing function keeps frame pointers, its callers need not).
// False with the walk as it was when the chain does not agree; *ended when the walk ends.
bool SkipRecursion(CallStackWriter& stack, const ProcessMemory& memory, uint32_t previousFp, uint32_t pc,
                   uint32_t fp, CfiRegisters* resume, bool* ended) {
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
    // ebp: the walk goes on from there.
    uint32_t words[2];
    if (memory.Read(fp, words, sizeof(words)) != sizeof(words) || words[1] == 0) {
        *ended = true;
        return true;
    }
    *resume = CfiRegisters{};
    resume->Set(kCfiEip, words[1]);
    resume->Set(kCfiEbp, words[0]);
    resume->Set(kCfiEsp, fp + 8);
    return true;
}

FrameRegisters RegistersOf(const CONTEXT& context) {
    return FrameRegisters{context.Eip, context.Ebp, context.Esp, context.Ebx, context.Esi, context.Edi, true};
}

// Where both walkers start for the context.
WalkStart StartOf(const CONTEXT& context, bool firstIsReturn, ReturnAddressTest& returns) {
    LiveFrameInspector inspector;
    return FindWalkStart(LiveProcessMemory(), inspector, returns, RegistersOf(context), firstIsReturn);
}

}  // namespace

void WriteCallStackByFrames(LineWriter& writer, const CONTEXT& context, const StackBounds& stack,
                            ModuleNameList& modules, bool firstIsReturn) {
    LiveFrameInspector inspector;
    ReturnAddressTest returns(LiveProcessMemory(), LearnReportCode());
    const WalkStart start = StartOf(context, firstIsReturn, returns);
    WriteCallStackByFrames(writer, LiveProcessMemory(), inspector, start, stack, modules, &returns);
}

void WriteFileVersionData(LineWriter& writer, const ModuleNameList& modules) {
    LiveFrameInspector inspector;
    WriteFileVersionData(writer, inspector, modules);
}

// Each frame by its module's unwind table where it has one, else by StackWalk: a run of
// frames StackWalk finds is one walk of its own, begun afresh where the tables leave off.
void WriteCallStackByStackWalk(LineWriter& writer, CONTEXT* context, const StackBounds& bounds,
                               ModuleNameList& modules, bool firstIsReturn) {
    SymbolFrameInspector inspector;
    const ProcessMemory& memory = LiveProcessMemory();
    ReturnAddressTest returns(memory, LearnReportCode());
    const WalkStart start = StartOf(*context, firstIsReturn, returns);
    CallStackWriter stack(writer, memory, inspector, bounds, modules, start.firstIsReturn);
    stack.Begin(start.dumpFrom);

    CfiRegisters current = WalkRegisters(start.registers);
    bool isReturn = start.firstIsReturn;
    bool walking = false;  // frame holds the current frame, as StackWalk gave it
    STACKFRAME frame;
    uint32_t previousPc = 0, previousFp = 0;
    size_t written = 0;  // frames written so far
    // WriteFrame refuses after kMaxFrames blocks or at a frame it has written already, which
    // ends a walk that StackWalk would not; a step by a table rises the stack.
    for (;;) {
        CfiRegisters caller{};
        if (StepByUnwindTable(memory, inspector, &returns, bounds, current, isReturn, &caller)) {
            if (!stack.WriteFrame(current.value[kCfiEip], TableFrameAddress(caller))) break;
            ++written;
            current = caller;
            isReturn = true;
            walking = false;
            previousPc = previousFp = 0;
            continue;
        }
        if (!walking) {
            StartWalkAt(frame, context, current.value[kCfiEip], current.value[kCfiEbp],
                        current.value[kCfiEsp]);
            if (current.Has(kCfiEbx)) context->Ebx = current.value[kCfiEbx];
            if (current.Has(kCfiEsi)) context->Esi = current.value[kCfiEsi];
            if (current.Has(kCfiEdi)) context->Edi = current.value[kCfiEdi];
            AtInnermostFrame = written == 0;
            if (!WalkOneFrame(frame, context)) break;
            walking = true;
        }
        if (frame.AddrFrame.Offset == 0) break;
        const uint32_t pc = frame.AddrPC.Offset, fp = frame.AddrFrame.Offset;
        if (!stack.WriteFrame(pc, fp)) break;
        ++written;
        bool ended = false;
        CfiRegisters resume{};
        if (pc == previousPc && SkipRecursion(stack, memory, previousFp, pc, fp, &resume, &ended)) {
            if (ended) break;
            current = resume;
            isReturn = true;
            walking = false;
            previousPc = previousFp = 0;
            continue;
        }
        previousPc = pc;
        previousFp = fp;
        AtInnermostFrame = written == 1;
        if (!WalkOneFrame(frame, context)) break;
        current = CfiRegisters{};
        current.Set(kCfiEip, frame.AddrPC.Offset);
        current.Set(kCfiEbp, frame.AddrFrame.Offset);
        current.Set(kCfiEsp, frame.AddrStack.Offset);
        isReturn = true;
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
