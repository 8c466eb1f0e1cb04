// libFuzzer target: any bytes as a window of code, with the first byte saying where the
// readable part of the window ends (bytes past it count as unreadable). Checks the decoder's
// contract on every decode: the line ends within the buffer, lengths are at least 1, a
// success moves the position by exactly the length and fitted the bytes available, a
// failure leaves the position alone and needed more than was available.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "disasm/DecodeInstruction.h"

using namespace zkexhand;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint32_t readable = data[0];
    const uint8_t* code = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);
    DecodeWindow window{0xFFFFFFF0u + static_cast<uint32_t>(size % 64), length, 0};
    static char text[kDecodeTextSize];
    // Bounded by the window: every success consumes at least one byte.
    for (uint32_t step = 0; step <= length; ++step) {
        const uint32_t before = window.position;
        uint32_t available = length - before;
        if (available > kMaxInstructionBytes) available = kMaxInstructionBytes;
        const uint32_t readableLeft = readable > before ? readable - before : 0;
        if (available > readableLeft) available = readableLeft;
        std::memset(text, 0x5A, sizeof(text));
        uint32_t address = 0;
        uint32_t instructionLength = 0;
        const bool ok = DecodeInstruction(window, code + before, available, text, address, instructionLength);
        Check(std::memchr(text, 0, sizeof(text)) != nullptr);
        Check(address == window.start + before);
        Check(instructionLength >= 1);
        if (!ok) {
            Check(window.position == before);
            Check(instructionLength > available);
            break;
        }
        Check(instructionLength <= available);
        Check(window.position == before + instructionLength);
    }
    return 0;
}
