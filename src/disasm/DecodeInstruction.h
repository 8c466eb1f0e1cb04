#pragma once

#include <cstddef>
#include <cstdint>

namespace zkexhand {

// A run of code being decoded: instruction addresses are start + position, printed as
// 32-bit addresses whatever the host.
struct DecodeWindow {
    uint32_t start;     // address of the window's first byte
    uint32_t length;    // bytes in the window
    uint32_t position;  // offset of the next instruction from start
};

constexpr size_t kDecodeTextSize = 2048;       // the caller's line buffer
constexpr uint32_t kMaxInstructionBytes = 16;  // bytes copied per decode

// Decodes the instruction at window.position into one line of text in text (which must hold
// kDecodeTextSize characters): the 32-bit address, the instruction bytes in hex, then the
// prefixes, mnemonic and operands in Intel syntax, laid out in columns (mnemonic at 26 and
// operands at 34 for ordinary lines).
//
// bytes holds the bytes found at window.position, available of them (the caller copies at
// most kMaxInstructionBytes and never past the window; the decoder clamps to both). A byte
// the caller could not read counts as not available. On success the window's position moves
// past the instruction. When the instruction needs more bytes than are available, the line
// shows the bytes, "??", blanks to column 26 and "???", the position stays, and the result is
// false. address and length are given in both cases; length is at least 1.
//
// The working state lives on the stack of the call, so decodes may run on several threads
// at once; nothing is allocated and nothing throws.
bool DecodeInstruction(DecodeWindow& window, const uint8_t* bytes, uint32_t available, char* text,
                       uint32_t& address, uint32_t& length);

}  // namespace zkexhand
