#pragma once

#include <cstdint>

#include "base/LineWriter.h"
#include "process/ProcessMemory.h"

namespace zkexhand {

// Writes the bytes from start through start + count (both included; 32-bit arithmetic that
// wraps) as lines of 16 hex bytes and their characters, one write per line:
//     "      0012FF40  " 16 cells "48 " or "   " "  |  " characters "\r\n"
// Lines start at multiples of 16; positions outside the range are blank. A line is written
// only while its first address lies below the range's last, so a count of 0 at an aligned
// start writes nothing, and a wrapped range writes nothing or one blank line.
// A byte that cannot be read shows as "?? " with '?' in the character column.
void WriteMemoryDump(LineWriter& writer, const ProcessMemory& memory, uint32_t start, uint32_t count);

}  // namespace zkexhand
