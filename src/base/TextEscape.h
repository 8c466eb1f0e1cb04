#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zkexhand {

// The report's escape of a character its code page cannot hold ("<U+041F>", see
// ReportFormat.h). Platform-free; writing one allocates nothing.

// The longest escape: "<U+10FFFF>".
constexpr size_t kMaxCodePointEscape = 10;

// Writes the escape of codePoint into out (no terminator); its length, 0 when out is too small.
size_t FormatCodePointEscape(uint32_t codePoint, char* out, size_t capacity);

// Whether text begins with an escape: *codePoint and *length (of the escape's text) then say
// what it holds. Four to six hex digits, a value up to 0x10FFFF.
bool ReadCodePointEscape(std::string_view text, uint32_t* codePoint, size_t* length);

// Whether text holds an escape anywhere.
bool HasCodePointEscape(std::string_view text);

}  // namespace zkexhand
