#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zkexhand {

// Hex digits, written and read without locale or allocation, so the crash path and the desk
// share them. The report format fixes the case of each field, so a reader says which letters
// it accepts.

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
constexpr char kLowerHexDigits[] = "0123456789abcdef";

enum class HexLetters : uint8_t { Upper, Lower, Either };

// The value of c as a hex digit with those letters, or -1.
constexpr int HexDigitValue(char c, HexLetters letters = HexLetters::Either) {
    if (c >= '0' && c <= '9') return c - '0';
    if (letters != HexLetters::Lower && c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (letters != HexLetters::Upper && c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Digits of value without leading zeros, at least one.
constexpr uint32_t HexDigitCount(uint32_t value) {
    uint32_t count = 1;
    while ((value >>= 4) != 0) ++count;
    return count;
}

// The low 4 * digits bits of value as exactly digits characters at out, most significant
// first, no terminator; returns the end. digits is at most 8.
inline char* WriteHex(char* out, uint32_t value, uint32_t digits, const char* alphabet = kUpperHexDigits) {
    for (uint32_t i = digits; i > 0; --i, value >>= 4) out[i - 1] = alphabet[value & 0xF];
    return out + digits;
}

// True when text is not empty and all of it is hex digits with those letters.
constexpr bool IsHexText(std::string_view text, HexLetters letters = HexLetters::Either) {
    for (const char c : text) {
        if (HexDigitValue(c, letters) < 0) return false;
    }
    return !text.empty();
}

// An installation's id, as zke send makes it and the collector takes it: 32 lower-case hex digits.
constexpr bool IsInstallationId(std::string_view text) {
    return text.size() == 32 && IsHexText(text, HexLetters::Lower);
}

// All of text as a hex number that fits 32 bits (leading zeros do not count against that).
// False, and value untouched, on an empty text, any other character or a larger number.
constexpr bool ParseHex(std::string_view text, HexLetters letters, uint32_t* value) {
    if (!IsHexText(text, letters)) return false;
    uint32_t result = 0;
    for (const char c : text) {
        if (result > 0x0FFFFFFFu) return false;
        result = result << 4 | static_cast<uint32_t>(HexDigitValue(c, letters));
    }
    *value = result;
    return true;
}

}  // namespace zkexhand
