#pragma once

#include <cstddef>
#include <cstdint>

#include "base/LineWriter.h"
#include "report/CallStack.h"
#include "report/CodeMap.h"
#include "report/ProcessMemory.h"
#include "report/StackBounds.h"

// The stack scan: every word on the crashed thread's stack that is a return address, found
// without frame pointers or unwind data, so that frames a walk cannot reach (a null function
// pointer, a leaf without a frame, a library built without frame pointers) still show.

// Bounds of the scan. A stack overflow fills MinGW's default 2 MiB reserve with one
// recursion: the first MiB above ESP and the 64 KiB below the top (where main and its callers
// are) say all there is to say.
constexpr uint32_t kScanBytes = 0x100000;
constexpr uint32_t kScanTopBytes = 0x10000;
constexpr uint32_t kScanLines = 256;
constexpr uint32_t kMaxCycleLines = 8;  // a recursion of up to eight functions folds

// Decides whether a word is a return address: it lies in an executable section of a loaded
// module, and the bytes just before it decode to a call (E8 with a 32-bit displacement, or an
// FF /2 form of any length) that ends exactly at it. Remembers recent verdicts, since a
// recursion shows the same few values thousands of times.
class ReturnAddressTest {
  public:
    ReturnAddressTest(const ProcessMemory& memory, const CodeMap& code) : memory_(memory), code_(code) {}
    // The module base of the code range holding value, or null when value is no return address.
    const CodeMap::Range* Check(uint32_t value);

  private:
    struct Verdict {
        uint32_t value;
        const CodeMap::Range* range;  // null: not a return address
        bool known;
    };
    static constexpr size_t kVerdicts = 256;

    const ProcessMemory& memory_;
    const CodeMap& code_;
    Verdict verdicts_[kVerdicts] = {};
};

// How a walk over stack words ended.
enum class WordsEnd { Done, Stopped, Unreadable };

// Visits the 32-bit words of [from, to) in rising order, read page by page through memory:
// visit(address, value) returns false to stop there. *stop: the address of the first word
// not visited. An unreadable page ends the walk.
template <typename Visit>
WordsEnd ForEachStackWord(const ProcessMemory& memory, uint32_t from, uint32_t to, Visit visit,
                          uint32_t* stop) {
    constexpr uint32_t kPage = 0x1000;
    uint32_t words[kPage / 4];
    uint32_t at = from & ~3u;
    while (at < to) {
        const uint32_t pageLeft = kPage - (at % kPage);
        const uint32_t wanted = to - at < pageLeft ? to - at : pageLeft;
        const size_t got = memory.Read(at, words, wanted);
        for (size_t i = 0; i + 4 <= got; i += 4, at += 4) {
            if (!visit(at, words[i / 4])) {
                *stop = at;
                return WordsEnd::Stopped;
            }
        }
        if (got < wanted) {
            *stop = at;
            return WordsEnd::Unreadable;
        }
    }
    *stop = at;
    return WordsEnd::Done;
}

// True when the bytes in [codeStart, value) end in a call that ends exactly at value.
bool CallEndsAt(const ProcessMemory& memory, uint32_t value, uint32_t codeStart);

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
