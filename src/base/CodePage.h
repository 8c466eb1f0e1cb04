#pragma once

#include <cstdint>

namespace zkexhand {

// The process's current multibyte (ANSI) code page, as the path helpers need it.
using LeadBytePredicate = bool (*)(unsigned char byte);

// True when byte starts a double-byte character in the current ANSI code page.
bool IsAnsiLeadByte(unsigned char byte);

// The lower-case form of a single-byte character in the current ANSI code page.
unsigned char AnsiLowerSingleByte(unsigned char byte);
// The upper-case form of a double-byte character (lead byte high, trail byte low) in the
// current ANSI code page; the character itself when it has none.
uint16_t AnsiUpperDoubleByte(uint16_t character);

}  // namespace zkexhand
