#include <windows.h>

#include "base/CodePage.h"

namespace zkexhand {

bool IsAnsiLeadByte(unsigned char byte) {
    return IsDBCSLeadByte(byte) != FALSE;
}

unsigned char AnsiLowerSingleByte(unsigned char byte) {
    char text[1] = {static_cast<char>(byte)};
    CharLowerBuffA(text, 1);
    return static_cast<unsigned char>(text[0]);
}

// Through UTF-16: the character's upper case there, back in the code page. A character that
// does not come back as two bytes stays as it is.
uint16_t AnsiUpperDoubleByte(uint16_t character) {
    const char bytes[2] = {static_cast<char>(character >> 8), static_cast<char>(character & 0xFF)};
    WCHAR wide[2];
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, 2, wide, 2) != 1) return character;
    CharUpperBuffW(wide, 1);
    char upper[4];
    BOOL lossy = FALSE;
    if (WideCharToMultiByte(CP_ACP, 0, wide, 1, upper, sizeof(upper), nullptr, &lossy) != 2 || lossy) {
        return character;
    }
    return static_cast<uint16_t>(static_cast<unsigned char>(upper[0]) << 8 |
                                 static_cast<unsigned char>(upper[1]));
}

}  // namespace zkexhand
