#pragma once

#include <windows.h>

#include <cstddef>

namespace zkexhand {

// Wide text (a path, the command line) as the report writes it: in the ANSI code page, each
// character the code page cannot hold exactly written as its escape (base/TextEscape.h), and
// a "<U+" of the text with its '<' escaped. Text the code page holds comes out as the system's
// own conversion gives it, byte for byte. Cut at a character boundary to capacity - 1 bytes and
// terminated; the number of bytes written. Safe at the crash: the conversion uses the code
// page's tables, nothing of the heap.
size_t WideToReportText(const WCHAR* wide, size_t length, char* out, size_t capacity);

}  // namespace zkexhand
