#pragma once

#include <cstdint>

#include "base/CodePage.h"

namespace zkexhand {

// The letter-case rules of a multibyte code page, as the path comparison needs them.
struct CodePageCase {
    LeadBytePredicate isLeadByte;
    unsigned char (*lowerSingle)(unsigned char byte);  // a single-byte character's lower case
    uint16_t (*upperDouble)(uint16_t character);       // a double-byte character (lead byte high)
};

// The process's current ANSI code page.
const CodePageCase& AnsiCodePageCase();

// Compares two module paths unit by unit: a double-byte character is one unit and compares
// by its upper-case form as a 16-bit value, lead byte high; a single-byte upper-case letter
// as its lower-case letter; every other byte as its value. The first pair of units that
// differ decides, by unsigned value. Negative, 0 or positive, as strcmp; paths differing
// only in letter case are equal. A lead byte cut off by the terminator is a single byte.
int ComparePathNoCase(const char* a, const char* b, const CodePageCase& rules = AnsiCodePageCase());

}  // namespace zkexhand
