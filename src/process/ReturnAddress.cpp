#include "process/ReturnAddress.h"

#include "disasm/DecodeInstruction.h"

namespace zkexhand {

namespace {

constexpr uint32_t kPageSize = 0x1000;
// The longest call that ends at a return address: FF /2 with a SIB byte and a 32-bit
// displacement is 7 bytes; one segment or branch-hint prefix makes 8.
constexpr uint32_t kMaxCallLength = 8;
constexpr uint32_t kCallRelativeLength = 5;

bool IsSegmentPrefix(uint8_t byte) {
    return byte == 0x26 || byte == 0x2E || byte == 0x36 || byte == 0x3E || byte == 0x64 || byte == 0x65;
}

// Whether bytes[0, length) has the shape of a call: the decoder then says whether it is
// one whole instruction of exactly that length.
bool LooksLikeCall(const uint8_t* bytes, uint32_t length) {
    if (length == kCallRelativeLength && bytes[0] == kCallRelative) return true;
    uint32_t at = 0;
    while (at < length && IsSegmentPrefix(bytes[at])) ++at;
    return at + 1 < length && bytes[at] == kGroup5 && ((bytes[at + 1] >> 3) & 7) == 2;
}

// The decoder's line goes here; single admission makes one buffer enough, and the report
// may run short of stack.
char DecodedText[kDecodeTextSize];

}  // namespace

bool CallEndsAt(const ProcessMemory& memory, uint32_t value, uint32_t codeStart) {
    if (value <= codeStart) return false;
    const uint32_t room = value - codeStart;
    uint32_t span = room < kMaxCallLength ? room : kMaxCallLength;
    uint8_t bytes[kMaxCallLength];
    if (memory.Read(value - span, bytes, span) != span) {
        // The bytes may begin on a page that is not there: take those on the call's last page.
        const uint32_t lastPage = (value - 1) & ~(kPageSize - 1);
        if (value - span >= lastPage) return false;
        span = value - lastPage;
        if (memory.Read(value - span, bytes, span) != span) return false;
    }
    for (uint32_t length = 2; length <= span; ++length) {
        const uint8_t* call = bytes + (span - length);
        if (!LooksLikeCall(call, length)) continue;
        DecodeWindow window{value - length, length, 0};
        uint32_t address = 0, decoded = 0;
        if (DecodeInstruction(window, call, length, DecodedText, address, decoded) && decoded == length)
            return true;
    }
    return false;
}

const CodeMap::Range* ReturnAddressTest::Check(uint32_t value) {
    Verdict& verdict = verdicts_[(value * 2654435761u) >> 24];
    if (verdict.known && verdict.value == value) return verdict.range;
    const CodeMap::Range* range = code_.Find(value);
    if (range != nullptr && !CallEndsAt(memory_, value, range->start)) range = nullptr;
    verdict = Verdict{value, range, true};
    return range;
}

uint32_t FindFrameRecord(const ProcessMemory& memory, ReturnAddressTest& test, uint32_t from,
                         const StackBounds& stack) {
    from = (from + 3) & ~3u;
    if (from < stack.limit || from >= stack.base) return 0;
    const uint32_t to = stack.base - from > kScanBytes ? from + kScanBytes : stack.base;
    uint32_t previous = 0, found = 0, stop = 0;
    ForEachStackWord(
        memory, from, to,
        [&](uint32_t address, uint32_t word) {
            const uint32_t frame = address - 4;
            if (address > from && previous > frame && previous < stack.base && previous % 4 == 0 &&
                test.Check(word) != nullptr) {
                found = frame;
                return false;
            }
            previous = word;
            return true;
        },
        &stop);
    return found;
}

}  // namespace zkexhand
