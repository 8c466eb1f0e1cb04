// Native build: a single-byte code page. Tests of double-byte rules pass their own predicate.
#include "base/CodePage.h"

namespace zkexhand {

bool IsAnsiLeadByte(unsigned char) {
    return false;
}

unsigned char AnsiLowerSingleByte(unsigned char byte) {
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

uint16_t AnsiUpperDoubleByte(uint16_t character) {
    return character;
}

}  // namespace zkexhand
