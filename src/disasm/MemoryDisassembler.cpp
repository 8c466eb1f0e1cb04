/*
 * Walks a memory window one instruction at a time: DecodeNext copies up to kMaxInstructionBytes
 * bytes into a local buffer, then DecodeInstruction writes the line into the base class's text and
 * moves window_.position.
 */
#include "disasm/MemoryDisassembler.h"

#include <cstring>

#include "base/GuardedRead.h"

namespace zkexhand {

DisassemblerBase::DisassemblerBase() {
    std::memset(text_, 0, sizeof(text_));
}

DisassemblerBase::~DisassemblerBase() = default;

MemoryDisassembler::MemoryDisassembler(uintptr_t start, uint32_t length)
    : start_(start), window_{static_cast<uint32_t>(start), length, 0} {
    // A window that wrapped past the top of the address space would read from its bottom.
    const uintptr_t room = UINTPTR_MAX - start;
    if (window_.length > room) window_.length = static_cast<uint32_t>(room);
}

MemoryDisassembler::~MemoryDisassembler() = default;

bool MemoryDisassembler::DecodeNext(uint32_t& length, uintptr_t& address) {
    address = start_ + window_.position;
    const uint32_t left = window_.length - window_.position;
    const uint32_t wanted = left < kMaxInstructionBytes ? left : kMaxInstructionBytes;
    uint8_t bytes[kMaxInstructionBytes];
    // At the window's end nothing is wanted, so the read is skipped and the decoder gets 0
    // available bytes, which makes it report failure.
    const size_t readable = wanted != 0 ? TryReadMemory(address, bytes, wanted) : 0;
    uint32_t printed = 0;
    return DecodeInstruction(window_, bytes, static_cast<uint32_t>(readable), TextBuffer(), printed, length);
}

}  // namespace zkexhand
