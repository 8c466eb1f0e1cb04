/*
 * Turns a thread's registers and stack memory into the call stack text of a report, one block per
 * frame. FindWalkStart picks the frame to start at; WriteCallStackByFrames then looks for each
 * caller, first with StepByUnwindTable and failing that with NextFrame, and hands code and frame
 * address to a CallStackWriter. The writer keeps the state between frames: where the next dump
 * begins, which frames are out and how many folded ones are still unreported. So Begin has to come
 * before the first WriteFrame, and End after the last.
 */
#include "report/CallStack.h"

#include "base/ReportFormat.h"
#include "report/MemoryDump.h"

namespace zkexhand {

void WriteCallStackHeadings(LineWriter& writer) {
    writer.Write(kCallStackOpening.text);
    writer.Write("Address   Frame\r\n");
}

void CallStackWriter::Begin(uint32_t esp) {
    begin_ = esp;
    WriteCallStackHeadings(writer_);
}

// Both values must match: the same pc at another fp is recursion, not a loop. Folded frames are
// not in the arrays, so only frames with a block of their own are compared.
bool CallStackWriter::Repeats(uint32_t pc, uint32_t fp) const {
    for (uint32_t i = 0; i < frames_; ++i) {
        if (writtenPc_[i] == pc && writtenFp_[i] == fp) return true;
    }
    return false;
}

// Clearing the count makes a second call write nothing, so callers need not check whether a run is
// pending.
void CallStackWriter::WriteFoldedCount() {
    if (folded_ != 0) writer_.Print("    (the frame above repeats %u more times)\r\n", folded_);
    folded_ = 0;
}

// Always false, so that WriteFrame can return it directly; stopped_ keeps the note from being
// written twice.
bool CallStackWriter::StopAtBound() {
    WriteFoldedCount();
    if (!stopped_) writer_.Print("    (walk stopped at %u frames)\r\n", walked_);
    stopped_ = true;
    return false;
}

void CallStackWriter::End() {
    WriteFoldedCount();
}

bool CallStackWriter::WriteFrame(uint32_t pc, uint32_t fp) {
    if (stopped_) return false;
    if (walked_ >= kMaxWalkedFrames) return StopAtBound();
    // Three frames at one pc with fp 0x1000, 0x1010 and 0x1020 give one block and a count of 2.
    // Comparing with lastFp_, not the block's own fp, sends a chain that turns back down on to the
    // tests below. This stands before the kMaxFrames test so that recursion in the last permitted
    // block can still be folded.
    if (frames_ > 0 && pc == writtenPc_[frames_ - 1] && fp > lastFp_) {
        // The frame's own bytes are left out with it: the next block's dump starts above it.
        ++folded_;
        ++walked_;
        lastFp_ = fp;
        begin_ = fp;
        return true;
    }
    // Also keeps frames_ a valid index for the two arrays filled below.
    if (frames_ >= kMaxFrames) return StopAtBound();
    if (Repeats(pc, fp)) {
        WriteFoldedCount();
        writer_.Print("    (the frame at %08X repeats: walk ended)\r\n", fp);
        return false;
    }
    char moduleName[kPathCapacity] = {};
    SectionOffset where{0, 0};
    // Asked before anything is written: on failure a pending folded count stays for End to write.
    if (!inspector_.FindLogicalAddress(pc, moduleName, &where)) return false;
    moduleName[kPathCapacity - 1] = '\0';
    WriteFoldedCount();
    writtenPc_[frames_] = pc;
    writtenFp_[frames_] = fp;
    // Raised before isReturn is worked out, so the first block sees frames_ == 1 and depends on
    // firstIsReturn_.
    ++frames_;
    ++walked_;
    lastFp_ = fp;
    ModuleNameListAdd(modules_, moduleName);

    writer_.Print("%08X  %08X\r\n", pc, fp);
    writer_.Print("%s%s\r\n", kFilenamePrefix, moduleName);
    writer_.Print("%s%04X:%08X\r\n", kLogicalAddressPrefix, where.section, where.offset);
    // Every frame after the first is at a return address.
    const bool isReturn = frames_ > 1 || firstIsReturn_;
    char name[kSymbolNameSize] = {};
    uint32_t distance = 0;
    char exportName[kSymbolNameSize] = {};
    uint32_t exportDistance = 0;
    // The export is looked up first because it decides whether the symbol line is printed: with
    // _Foo@8 and Foo both 0x10 below pc, only the export line appears.
    const bool exported = FindExportAt(inspector_, pc, isReturn, exportName, &exportDistance);
    if (FindSymbolAt(inspector_, pc, isReturn, name, &distance) &&
        !(exported && exportDistance == distance && EndsInCallDecoration(name))) {
        writer_.Print("    Nearest symbol: %s+0x%X\r\n", name, distance);
    }
    if (exported) writer_.Print("    Nearest export: %s+0x%X\r\n", exportName, exportDistance);
    inspector_.WriteCodeListing(writer_, pc);
    writer_.Write("    Stack Dump\r\n");
    const FrameDump dump = FrameDumpRange(begin_, fp, stack_);
    WriteMemoryDump(writer_, memory_, begin_, dump.count);
    if (dump.hidden != 0) writer_.Print("      (%u more bytes of this frame not shown)\r\n", dump.hidden);
    // The next block's dump starts where this one's range ended, so successive dumps neither
    // overlap nor leave a gap.
    begin_ = fp;
    return true;
}

void WriteFileVersionData(LineWriter& writer, FrameInspector& inspector, const ModuleNameList& modules) {
    writer.Write(kVersionDataOpening.text);
    // One node per frame written at most, so kMaxFrames per walk bounds this loop too.
    for (const ModuleNameNode* node = modules.head; node != nullptr; node = node->next) {
        inspector.WriteModuleVersionData(writer, node->name);
    }
}

namespace {
using NameLookup = bool (FrameInspector::*)(uint32_t, char (&)[kSymbolNameSize], uint32_t*);

// For a return address 0x401005 the lookup uses 0x401004; a name found 4 bytes below that is
// reported at distance 5. On failure *distance is left untouched.
bool FindNameAt(FrameInspector& inspector, NameLookup lookup, uint32_t pc, bool isReturn,
                char (&name)[kSymbolNameSize], uint32_t* distance) {
    name[0] = '\0';
    uint32_t found = 0;
    if (!(inspector.*lookup)(isReturn ? pc - 1 : pc, name, &found)) return false;
    name[kSymbolNameSize - 1] = '\0';
    *distance = isReturn ? found + 1 : found;
    return true;
}
}  // namespace

bool FindSymbolAt(FrameInspector& inspector, uint32_t pc, bool isReturn, char (&name)[kSymbolNameSize],
                  uint32_t* distance) {
    return FindNameAt(inspector, &FrameInspector::FindNearestSymbol, pc, isReturn, name, distance);
}

bool FindExportAt(FrameInspector& inspector, uint32_t pc, bool isReturn, char (&name)[kSymbolNameSize],
                  uint32_t* distance) {
    return FindNameAt(inspector, &FrameInspector::FindNearestExport, pc, isReturn, name, distance);
}

// Only what follows the last '@' counts: "@BaseThreadInitThunk@12" passes on "12", while "Foo@"
// and "Foo@8x" fail.
bool EndsInCallDecoration(const char* name) {
    const char* at = nullptr;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c == '@') at = c;
    }
    if (at == nullptr || at[1] == '\0') return false;
    for (const char* c = at + 1; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    return true;
}

// From 0x1000 to 0x1010 the count is 15, meaning 16 bytes. With fp equal to begin, 0x1000, the
// subtraction gives 0xFFFFFFFF, the sum wraps to 0xFFF, and that count is returned uncut.
FrameDump FrameDumpRange(uint32_t begin, uint32_t fp, const StackBounds& stack) {
    const uint32_t count = fp - begin - 1;
    if (begin + count <= begin) return FrameDump{count, 0};  // wraps, or at most one byte
    // fp > begin + 1 from here on, so bytes >= 2.
    uint32_t bytes = fp - begin;
    const bool onStack = stack.limit <= begin && begin < stack.base;
    if (onStack && fp > stack.base) bytes = stack.base - begin;
    if (bytes <= kMaxDumpBytes) return FrameDump{bytes - 1, 0};
    // A frame of 0x5000 bytes gives count 0x3FFF and hidden 0x1000.
    return FrameDump{kMaxDumpBytes - 1, bytes - kMaxDumpBytes};
}

// Both outputs are overwritten once the read succeeds, even if a later test returns false, so they
// hold a caller only when the result is true.
bool NextFrame(const ProcessMemory& memory, uint32_t fp, uint32_t* next, uint32_t* ret) {
    uint32_t words[2];
    if (memory.Read(fp, words, sizeof(words)) != sizeof(words)) return false;
    *next = words[0];
    *ret = words[1];
    if (*next % 4 != 0) return false;
    // The strict rise is what keeps a chain that points at itself or backwards from being followed
    // for ever.
    if (*next <= fp) return false;
    if (!memory.IsWritable(*next, 8)) return false;
    return *ret != 0;
}

// Tries in turn Eip itself, the word at Esp, then the chain from Ebp. If none leads to known code,
// the registers come back unchanged.
WalkStart FindWalkStart(const ProcessMemory& memory, FrameInspector& inspector, ReturnAddressTest& returns,
                        const FrameRegisters& registers, bool firstIsReturn) {
    const WalkStart asItIs{registers, registers.Esp, firstIsReturn};
    char moduleName[kPathCapacity];
    SectionOffset where{0, 0};
    if (registers.Eip != 0 && inspector.FindLogicalAddress(registers.Eip, moduleName, &where)) return asItIs;
    uint32_t top = 0;
    if (memory.Read(registers.Esp, &top, sizeof(top)) == sizeof(top) && returns.Check(top) != nullptr) {
        // The code at Eip pushed nothing: the caller's saved registers are as they were.
        FrameRegisters caller = registers;
        caller.Eip = top;
        // Steps over the 4-byte return address, as the return would; dumpFrom keeps the old Esp,
        // so the dump still shows that word.
        caller.Esp = registers.Esp + 4;
        return WalkStart{caller, registers.Esp, true};
    }
    uint32_t next = 0, ret = 0;
    // Here savedKnown stays false: the code at Eip set up or passed a frame and may have changed
    // ebx, esi and edi.
    if (NextFrame(memory, registers.Ebp, &next, &ret) &&
        inspector.FindLogicalAddress(ret, moduleName, &where))
        return WalkStart{{ret, next, registers.Ebp + 8}, registers.Esp, true};
    return asItIs;
}

CfiRegisters WalkRegisters(const FrameRegisters& registers) {
    CfiRegisters r{};
    r.Set(kCfiEip, registers.Eip);
    r.Set(kCfiEbp, registers.Ebp);
    r.Set(kCfiEsp, registers.Esp);
    // Unknown registers are left unset rather than set to 0, so that Has can tell the two apart.
    if (registers.savedKnown) {
        r.Set(kCfiEbx, registers.Ebx);
        r.Set(kCfiEsi, registers.Esi);
        r.Set(kCfiEdi, registers.Edi);
    }
    return r;
}

// *caller is assigned only after every check has passed, so a failed step leaves it as it was.
bool StepByUnwindTable(const ProcessMemory& memory, FrameInspector& inspector, ReturnAddressTest* returns,
                       const StackBounds& stack, const CfiRegisters& callee, bool isReturn,
                       CfiRegisters* caller) {
    CfiSection table{};
    const uint32_t pc = callee.value[kCfiEip];
    if (!inspector.FindUnwindTable(isReturn ? pc - 1 : pc, &table)) return false;
    CfiRegisters next{};
    if (!UnwindByCallFrameInfo(memory, table, stack, callee, isReturn, &next)) return false;
    // A table that does not belong to the code (a damaged one, or a return address in the middle
    // of an instruction) shows here: what it gives must be a return address.
    if (returns != nullptr && returns->Check(next.value[kCfiEip]) == nullptr) return false;
    *caller = next;
    return true;
}

void WriteCallStackByFrames(LineWriter& writer, const ProcessMemory& memory, FrameInspector& inspector,
                            const FrameRegisters& registers, const StackBounds& bounds,
                            ModuleNameList& modules, bool firstIsReturn) {
    // With null for returns, the return addresses that tables give are accepted without the check
    // for a preceding call.
    WriteCallStackByFrames(writer, memory, inspector, WalkStart{registers, registers.Esp, firstIsReturn},
                           bounds, modules, nullptr);
}

void WriteCallStackByFrames(LineWriter& writer, const ProcessMemory& memory, FrameInspector& inspector,
                            const WalkStart& start, const StackBounds& bounds, ModuleNameList& modules,
                            ReturnAddressTest* returns) {
    CallStackWriter stack(writer, memory, inspector, bounds, modules, start.firstIsReturn);
    stack.Begin(start.dumpFrom);
    CfiRegisters frame = WalkRegisters(start.registers);
    bool isReturn = start.firstIsReturn;
    // Both steps make the frame address rise strictly, and WriteFrame stops after kMaxFrames
    // blocks.
    while (frame.value[kCfiEip] != 0) {
        CfiRegisters caller{};
        // The caller is worked out before the current frame is written, because a table frame's
        // shown address is the caller's stack pointer.
        const bool byTable = StepByUnwindTable(memory, inspector, returns, bounds, frame, isReturn, &caller);
        const uint32_t fp = byTable ? TableFrameAddress(caller) : frame.value[kCfiEbp];
        if (!stack.WriteFrame(frame.value[kCfiEip], fp)) break;
        if (!byTable) {
            uint32_t next = 0, ret = 0;
            // A table step may leave ebp unknown, and then there is no chain to follow from this
            // frame.
            if (!frame.Has(kCfiEbp) || !NextFrame(memory, fp, &next, &ret)) break;
            caller = CfiRegisters{};
            caller.Set(kCfiEip, ret);
            caller.Set(kCfiEbp, next);
            // With fp 0x12FF00 the saved ebp is at 0x12FF00 and the return address at 0x12FF04, so
            // the caller's esp is 0x12FF08.
            caller.Set(kCfiEsp, fp + 8);
        }
        frame = caller;
        isReturn = true;
    }
    // Every break above also arrives here, so a run of folded frames at the end of the walk is
    // still reported.
    stack.End();
}

}  // namespace zkexhand
