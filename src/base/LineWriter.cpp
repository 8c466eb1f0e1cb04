/*
 * Turns formatted or plain text into single sink writes; only formatted text passes through the
 * member buffer.
 */
#include "base/LineWriter.h"

#include <cstdarg>
#include <cstring>

#include "base/TextFormat.h"

namespace zkexhand {

void LineWriter::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const size_t length = FormatTextV(buffer_, sizeof(buffer_), format, args);
    va_end(args);
    sink_.Write(buffer_, length);
}

// Bypasses buffer_, so text may be longer than kCapacity.
void LineWriter::Write(const char* text) {
    const size_t length = std::strlen(text);
    if (length != 0) sink_.Write(text, length);
}

}  // namespace zkexhand
