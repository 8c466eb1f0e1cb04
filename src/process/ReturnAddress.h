#pragma once

#include <cstddef>
#include <cstdint>

#include "process/CodeMap.h"
#include "process/ProcessMemory.h"
#include "process/StackBounds.h"

namespace zkexhand {

// The first bytes of the calls a return address can follow: E8 with a 32-bit displacement, and
// the FF group whose /2 form calls through a register or memory.
constexpr uint8_t kCallRelative = 0xE8;
constexpr uint8_t kGroup5 = 0xFF;

// Return addresses on a stack, found without frame pointers or unwind data: the words that
// the stack scan, the caller search and the search for a thrown exception stop at.

// Bounds of the scan. A stack overflow fills MinGW's default 2 MiB reserve with one
// recursion: the first MiB above ESP and the 64 KiB below the top (where main and its callers
// are) say all there is to say.
constexpr uint32_t kScanBytes = 0x100000;
constexpr uint32_t kScanTopBytes = 0x10000;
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

// The lowest frame of a chain of saved frame pointers in [from, from + kScanBytes) on the
// stack: a 4-aligned place whose word points higher up the stack and whose next word is a
// return address. For code that keeps no frame pointer this is the frame of the first caller
// above it that does. 0 when there is none.
uint32_t FindFrameRecord(const ProcessMemory& memory, ReturnAddressTest& test, uint32_t from,
                         const StackBounds& stack);

// True when the bytes in [codeStart, value) end in a call that ends exactly at value.
bool CallEndsAt(const ProcessMemory& memory, uint32_t value, uint32_t codeStart);

}  // namespace zkexhand
