#pragma once

#include <cstddef>
#include <cstdint>

#include "disasm/DecodeInstruction.h"

namespace zkexhand {

// Owns the text of the last decoded instruction.
class DisassemblerBase {
  public:
    static constexpr size_t kTextSize = kDecodeTextSize;

    DisassemblerBase();  // the text starts all zero
    virtual ~DisassemblerBase();
    DisassemblerBase(const DisassemblerBase&) = delete;
    DisassemblerBase& operator=(const DisassemblerBase&) = delete;

    // The last decoded line: zero-terminated, fewer than kTextSize characters.
    const char* Text() const { return text_; }

  protected:
    char* TextBuffer() { return text_; }

  private:
    char text_[kTextSize];
};

// Decodes a window of this process's memory one instruction after the other, from the
// window's first byte on. The only way the rest of the system reaches the decoder.
//
// Usage (the code listing makes one object per attempt, on the stack):
//     MemoryDisassembler disassembler(start, length);
//     uint32_t length; uintptr_t address;
//     while (disassembler.DecodeNext(length, address)) { ... disassembler.Text() ... }
//
// Memory is read only through TryReadMemory, never past the window; a byte that cannot be
// read counts as not available, so an instruction that needs it fails as at the window's
// end.
class MemoryDisassembler : public DisassemblerBase {
  public:
    // start: the window's first byte; length: its size (cut at the end of the address space).
    MemoryDisassembler(uintptr_t start, uint32_t length);
    ~MemoryDisassembler() override;

    // Decodes the instruction at start + position. Gives its length in bytes and the address
    // it was read from in both cases (the text prints the low 32 bits of the address). True:
    // the position has moved past the instruction and Text() holds its line. False: the
    // instruction does not fit the bytes left in the window (or reaches unreadable memory),
    // the position stays and Text() holds the failure line ("??", "???"); the caller stops.
    bool DecodeNext(uint32_t& length, uintptr_t& address);

  private:
    uintptr_t start_;
    DecodeWindow window_;
};

}  // namespace zkexhand
