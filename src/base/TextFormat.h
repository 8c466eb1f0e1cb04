#pragma once

#include <cstdarg>
#include <cstddef>

namespace zkexhand {

// printf-style formatting into a fixed buffer, without locale, allocation or floating point.
// Conversions: d i u x X s c % with the flags '0' and '-', a width, and an ignored 'l'
// length modifier; each behaves as the printf conversion spelled the same way.
// The result is always NUL-terminated and cut to capacity - 1 characters; the return value
// is the number of characters in the buffer (never more than capacity - 1; 0 when capacity is 0).
size_t FormatText(char* buffer, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
size_t FormatTextV(char* buffer, size_t capacity, const char* format, va_list args);

}  // namespace zkexhand
