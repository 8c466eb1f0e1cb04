#include "report/CodeListing.h"

#include <cstddef>
#include <cstring>

#include "disasm/MemoryDisassembler.h"

namespace zkexhand {

namespace {

constexpr uint32_t kLookBehind = 64;                      // bytes before the address where a start is tried
constexpr uint32_t kLookAhead = 64;                       // every window ends this far past the address
constexpr uint32_t kMaxLines = kLookBehind + kLookAhead;  // one-byte instructions fill a window
// The longest decoded line is well below 240 characters (16 bytes in hex, the longest
// prefix text, mnemonic and operands); a longer one would be cut, keeping its line end.
constexpr size_t kMaxLineLength = 256;
constexpr char kMarker[] = "------>";
constexpr char kBlankMarker[] = "       ";

// The lines of one attempt. It has room for a full window of the longest lines, so the
// marked line is never lost. Static: the report may run on a nearly exhausted stack, and
// only the one crashing thread writes a report.
class ListingText {
  public:
    void Clear() { length_ = 0; }
    void AppendLine(const char* marker, const char* decoded) {
        if (sizeof(text_) - length_ < kMaxLineLength) return;  // cannot happen within kMaxLines
        const size_t lineStart = length_;
        Append(marker);
        Append(" ");
        for (size_t i = 0; decoded[i] != '\0' && length_ - lineStart < kMaxLineLength - 2; ++i) {
            text_[length_++] = decoded[i];
        }
        Append("\r\n");
    }
    const char* Text() const { return text_; }
    size_t Length() const { return length_; }

  private:
    void Append(const char* s) {
        const size_t n = std::strlen(s);
        std::memcpy(text_ + length_, s, n);
        length_ += n;
    }

    char text_[kMaxLines * kMaxLineLength];
    size_t length_ = 0;
};

ListingText Listing;

// One attempt from start: true when decoding lands on address. The Listing holds its lines.
bool TryListing(uintptr_t start, uint32_t windowLength, uintptr_t address) {
    Listing.Clear();
    MemoryDisassembler disassembler(start, windowLength);
    bool hit = false;
    uint32_t length = 0;
    uintptr_t at = 0;
    // Each success consumes at least one byte of the window, so at most windowLength lines.
    while (disassembler.DecodeNext(length, at)) {
        const bool isAddress = at == address;
        hit = hit || isAddress;
        Listing.AppendLine(isAddress ? kMarker : kBlankMarker, disassembler.Text());
    }
    if (!hit && start == address) {
        // The address's own bytes cannot be read: the failure line stands for it.
        Listing.Clear();
        Listing.AppendLine(kMarker, disassembler.Text());
    }
    return hit;
}

}  // namespace

void WriteCodeListing(LineWriter& writer, uintptr_t address) {
    for (uint32_t k = 0; k <= kLookBehind; ++k) {
        const uintptr_t start = address - kLookBehind + k;
        if (TryListing(start, kLookBehind + kLookAhead - k, address)) break;
    }
    writer.Write(Listing.Text(), Listing.Length());
}

}  // namespace zkexhand
