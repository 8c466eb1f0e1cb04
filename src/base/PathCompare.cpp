#include "base/PathCompare.h"

namespace zkexhand {

namespace {

// The next unit of text at *p, advancing *p past it; 0 at the terminator.
uint32_t NextUnit(const unsigned char** p, const CodePageCase& rules) {
    const unsigned char byte = **p;
    if (byte == 0) return 0;
    ++*p;
    if (rules.isLeadByte(byte) && **p != 0) {
        const uint16_t character = static_cast<uint16_t>(byte << 8 | **p);
        ++*p;
        return rules.upperDouble(character);
    }
    return rules.lowerSingle(byte);
}

const CodePageCase kAnsiCodePageCase = {IsAnsiLeadByte, AnsiLowerSingleByte, AnsiUpperDoubleByte};

}  // namespace

const CodePageCase& AnsiCodePageCase() {
    return kAnsiCodePageCase;
}

// Each step consumes at least one byte of each string, so the walk ends at the shorter one's
// terminator. A double-byte unit is at least 0x8100 in every ANSI code page, so a
// single-byte unit never equals one.
int ComparePathNoCase(const char* a, const char* b, const CodePageCase& rules) {
    const unsigned char* left = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* right = reinterpret_cast<const unsigned char*>(b);
    for (;;) {
        const uint32_t leftUnit = NextUnit(&left, rules);
        const uint32_t rightUnit = NextUnit(&right, rules);
        if (leftUnit != rightUnit) return leftUnit < rightUnit ? -1 : 1;
        if (leftUnit == 0) return 0;
    }
}

}  // namespace zkexhand
