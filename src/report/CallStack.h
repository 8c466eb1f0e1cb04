#pragma once

#include <cstddef>
#include <cstdint>

#include "base/LineWriter.h"
#include "process/CallFrameInfo.h"
#include "process/LogicalAddress.h"
#include "process/ProcessMemory.h"
#include "process/ReturnAddress.h"
#include "process/StackBounds.h"
#include "report/ModuleNameList.h"

namespace zkexhand {

// Bounds of one walk, so that a smashed or garbage frame chain cannot fill the disk: real
// programs stay far below both. The dump bound applies only to a range that does not wrap;
// the bytes of a larger frame past it are counted in a note instead.
constexpr uint32_t kMaxFrames = 256;
// Frames at the code address of the block just written are counted, not written: a deep
// recursion (a stack overflow) is walked through to the code that started it, up to this many
// frames in all (a megabyte of stack in frames of 8 bytes).
constexpr uint32_t kMaxWalkedFrames = 0x20000;
constexpr uint32_t kMaxDumpBytes = 0x4000;  // per frame

// Room for a symbol or export name: the 512 characters IMAGEHLP's symbol buffer holds.
constexpr size_t kSymbolNameSize = 513;

// What a walk asks about a frame's code address. The live one asks the system and the
// modules loaded in the process; tests answer for memory they laid out themselves.
class FrameInspector {
  public:
    virtual ~FrameInspector() = default;
    // The full file name of the module that holds pc and pc's logical address there;
    // false when pc lies in no module or outside its sections.
    virtual bool FindLogicalAddress(uint32_t pc, char (&moduleName)[kPathCapacity], SectionOffset* where) = 0;
    // The symbol nearest below pc and pc's distance from it, when symbols are at hand
    // (IMAGEHLP's, or the module file's own symbol table).
    virtual bool FindNearestSymbol(uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* displacement) = 0;
    // The named export of pc's module nearest below pc and pc's distance from it.
    virtual bool FindNearestExport(uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* distance) = 0;
    virtual void WriteCodeListing(LineWriter& writer, uint32_t pc) = 0;
    virtual void WriteModuleVersionData(LineWriter& writer, const char* modulePath) = 0;
    // The unwind table (.eh_frame) of the module that holds pc; false when it has none, as a
    // module built by MSVC.
    virtual bool FindUnwindTable(uint32_t /*pc*/, CfiSection* /*table*/) { return false; }
};

// The name of the code at pc, the nearest symbol (FindSymbolAt) or export (FindExportAt) and
// pc's distance from it. A return address (isReturn) is looked up at the call's last byte,
// pc - 1, and the distance still counted from pc: a call to a function that never returns can
// be the last instruction of its function, and pc itself then names the next function.
bool FindSymbolAt(FrameInspector& inspector, uint32_t pc, bool isReturn, char (&name)[kSymbolNameSize],
                  uint32_t* distance);
bool FindExportAt(FrameInspector& inspector, uint32_t pc, bool isReturn, char (&name)[kSymbolNameSize],
                  uint32_t* distance);
// Whether a symbol's name ends in '@' and the size of its arguments, as a symbol table names a
// __stdcall or __fastcall function ("@BaseThreadInitThunk@12"). At an export's own address
// such a name says no more than the export's.
bool EndsInCallDecoration(const char* name);

// The registers a walk starts from.
struct FrameRegisters {
    uint32_t Eip;  // code address of the first frame
    uint32_t Ebp;  // frame address of the first frame
    uint32_t Esp;  // lower bound of the first frame's stack dump
    // The registers a function saves for its caller, when known, for a walk by unwind tables.
    uint32_t Ebx = 0;
    uint32_t Esi = 0;
    uint32_t Edi = 0;
    bool savedKnown = false;
};

// A walk's registers for the frame at registers.
CfiRegisters WalkRegisters(const FrameRegisters& registers);

// The caller of the frame in callee by the unwind table of its code's module
// (UnwindByCallFrameInfo), its return address checked to follow a call when returns is given.
// False when the module has no table, the table has no row for the code or its answer does
// not hold: the walk then takes the frame chain (or IMAGEHLP) for this frame.
bool StepByUnwindTable(const ProcessMemory& memory, FrameInspector& inspector, ReturnAddressTest* returns,
                       const StackBounds& stack, const CfiRegisters& callee, bool isReturn,
                       CfiRegisters* caller);

// The frame address shown for a frame its table unwound: its CFA, the stack pointer its caller
// has after the return, so that the frame's dump takes in all its bytes up to its return
// address, whether the function keeps a frame pointer or none.
inline uint32_t TableFrameAddress(const CfiRegisters& caller) {
    return caller.value[kCfiEsp];
}

// Where a walk starts. Code at an address in no module (code the process made, a call or a
// jump through a bad pointer, a return to a smashed address) has no frame of its own to show:
// the walk starts at its caller instead, at the return address at ESP when a call ends there
// (the code pushed nothing before it failed), else at the next frame of the chain of saved
// frame pointers from EBP. registers.Esp is then the stack pointer as the caller has it,
// after the return.
struct WalkStart {
    FrameRegisters registers;
    uint32_t dumpFrom;   // the first frame's stack dump starts here: the context's Esp
    bool firstIsReturn;  // registers.Eip is a return address
};
WalkStart FindWalkStart(const ProcessMemory& memory, FrameInspector& inspector, ReturnAddressTest& returns,
                        const FrameRegisters& registers, bool firstIsReturn);

// The "Call stack" section, frame by frame, for either walker:
//     Begin(esp); while (... && WriteFrame(pc, fp)) ...;
// adding the module of every frame written to a list that the caller keeps, so that the
// version data can follow even when a walk was cut short, and cover two walks when a second
// one had to follow.
class CallStackWriter {
  public:
    // stack: the crashed thread's stack, which no frame's dump runs past.
    // firstIsReturn: the first frame's address is a return address too (a report made at
    // the return address of an abort call), not the exact address of a fault.
    CallStackWriter(LineWriter& writer, const ProcessMemory& memory, FrameInspector& inspector,
                    const StackBounds& stack, ModuleNameList& modules, bool firstIsReturn = false)
        : writer_(writer),
          memory_(memory),
          inspector_(inspector),
          stack_(stack),
          firstIsReturn_(firstIsReturn),
          modules_(modules) {}
    CallStackWriter(const CallStackWriter&) = delete;
    CallStackWriter& operator=(const CallStackWriter&) = delete;

    // The two headings; esp is the lower bound of the first frame's stack dump.
    void Begin(uint32_t esp);
    // One frame block: address and frame line, file name, logical address, nearest symbol
    // and export when found, code listing, stack dump from the previous frame up to fp - 1.
    // A frame at the code address of the block before it, above that block's frame, is only
    // counted: the count is written as one line before whatever comes next. False, with
    // nothing written, when pc lies in no module; false after one note when (pc, fp) is a
    // frame already written (a chain that loops), or when kMaxFrames blocks or
    // kMaxWalkedFrames frames are out: the walk ends there.
    bool WriteFrame(uint32_t pc, uint32_t fp);
    // After the walk's last frame: the count of frames folded into the last block, if any.
    void End();

  private:
    bool Repeats(uint32_t pc, uint32_t fp) const;
    void WriteFoldedCount();
    bool StopAtBound();

    LineWriter& writer_;
    const ProcessMemory& memory_;
    FrameInspector& inspector_;
    const StackBounds stack_;
    const bool firstIsReturn_;
    ModuleNameList& modules_;
    uint32_t begin_ = 0;
    uint32_t frames_ = 0;
    uint32_t walked_ = 0;   // frames written or folded
    uint32_t folded_ = 0;   // frames folded into the last block and not yet counted in a line
    uint32_t lastFp_ = 0;   // the frame address of the last frame written or folded
    bool stopped_ = false;  // the walk met a bound
    // The frames written so far, for the repeat test.
    uint32_t writtenPc_[kMaxFrames] = {};
    uint32_t writtenFp_[kMaxFrames] = {};
};

// The headings that open the "Call stack" section.
void WriteCallStackHeadings(LineWriter& writer);

// The "File Version Data" heading and one version block per module of the list, in order.
void WriteFileVersionData(LineWriter& writer, FrameInspector& inspector, const ModuleNameList& modules);

// What a frame's stack dump shows of the bytes from begin up to the byte below fp.
struct FrameDump {
    uint32_t count;   // the inclusive count for WriteMemoryDump
    uint32_t hidden;  // bytes of the frame inside the stack that the dump leaves out
};

// The dump of a frame whose stack runs from begin up to the byte below fp: the inclusive
// count fp - begin - 1, unless the range wraps (then as it is) cut first at the stack's base
// when begin lies on the stack, then to kMaxDumpBytes bytes, the rest counted in hidden.
FrameDump FrameDumpRange(uint32_t begin, uint32_t fp, const StackBounds& stack);

// One step of the frame-pointer chain: reads the caller's saved frame pointer and return
// address at fp. False, ending the walk, when they cannot be read, the saved pointer is not
// 4-aligned, not above fp, or its own two words are not writable, or the return address is 0.
bool NextFrame(const ProcessMemory& memory, uint32_t fp, uint32_t* next, uint32_t* ret);

// The walk without IMAGEHLP: the "Call stack" section from (Eip, Ebp, Esp), each frame by the
// unwind table of its module where StepByUnwindTable takes it, else along the saved frame
// pointers; adding the modules met to modules. start.registers.Esp is the first frame's stack
// pointer, start.dumpFrom where its dump starts. returns: checks the return addresses the tables
// give (may be null).
void WriteCallStackByFrames(LineWriter& writer, const ProcessMemory& memory, FrameInspector& inspector,
                            const WalkStart& start, const StackBounds& bounds, ModuleNameList& modules,
                            ReturnAddressTest* returns);
// The same from registers whose Esp is both.
void WriteCallStackByFrames(LineWriter& writer, const ProcessMemory& memory, FrameInspector& inspector,
                            const FrameRegisters& registers, const StackBounds& bounds,
                            ModuleNameList& modules, bool firstIsReturn = false);

}  // namespace zkexhand
