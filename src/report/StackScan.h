#pragma once

#include <cstddef>
#include <cstdint>

#include "base/LineWriter.h"
#include "process/CodeMap.h"
#include "process/ProcessMemory.h"
#include "process/ReturnAddress.h"
#include "process/StackBounds.h"
#include "report/CallStack.h"

namespace zkexhand {

// The stack scan: every word on the crashed thread's stack that is a return address, found
// without frame pointers or unwind data, so that frames a walk cannot reach (a null function
// pointer, a leaf without a frame, a library built without frame pointers) still show.

constexpr uint32_t kScanLines = 256;
constexpr uint32_t kMaxCycleLines = 8;  // a recursion of up to eight functions folds

// The lines of the "Stack Scan" section, after its heading: one line per return address found
// from esp up to the stack's top, lowest stack address first, with its logical address, module
// and the name that holds the call (looked up at the call's last byte): from symbols where
// the inspector has them, else from exports.
void WriteStackScanLines(LineWriter& writer, const ProcessMemory& memory, const CodeMap& code,
                         FrameInspector& inspector, uint32_t esp, const StackBounds& stack);

// The heading and the lines.
void WriteStackScan(LineWriter& writer, const ProcessMemory& memory, const CodeMap& code,
                    FrameInspector& inspector, uint32_t esp, const StackBounds& stack);

// Lines of one other thread in the "Threads" section, at most this many.
constexpr uint32_t kThreadScanLines = 32;

// One other thread's lines: its EIP when that lies in a module ("--------" for the stack
// address, named by the code at EIP itself), then the scan of its stack from esp up, in the
// stack scan's format, kThreadScanLines lines in all at most. stack: the thread's stack
// bounds, or null when they are not known (only the EIP line then).
void WriteThreadScanLines(LineWriter& writer, const ProcessMemory& memory, const CodeMap& code,
                          FrameInspector& inspector, uint32_t eip, uint32_t esp, const StackBounds* stack);

// A return address as the scan names it: its logical address and module, and the name that
// holds its call where one is found.
struct CodePlace {
    uint32_t value;
    SectionOffset where;
    char module[kPathCapacity];
    bool named;
    char name[kSymbolNameSize];
    uint32_t distance;
};

// The place of the return address value; false when it lies in no module.
bool FindCodePlace(FrameInspector& inspector, uint32_t value, CodePlace* place);

// One line: lead (a short text of the caller's own), then the place as the scan writes it,
// "%08X  %04X:%08X  <module>  <name>+0x%X" (without the name part when there is none), CR LF.
void WriteCodePlaceLine(LineWriter& writer, const char* lead, const CodePlace& place);

// The name of the code that holds a call whose return address is value: the symbol or else
// the export nearest below value - 1, and value's distance from it; the export where the
// symbol is only the export's decorated name.
bool FindCallerName(FrameInspector& inspector, uint32_t value, char (&name)[kSymbolNameSize],
                    uint32_t* distance);

}  // namespace zkexhand
