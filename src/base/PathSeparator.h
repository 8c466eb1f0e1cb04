#pragma once

#include "base/CodePage.h"

namespace zkexhand {

// The last path separator of a narrow path: the last backslash, or, only when the path holds
// no backslash at all, the last forward slash. Walks character by character so that the
// trail byte of a double-byte character (0x5C in code page 932) is never taken for one.
// Returns a pointer into path, or null when there is neither.
const char* FindLastSeparator(const char* path, LeadBytePredicate isLeadByte = IsAnsiLeadByte);

}  // namespace zkexhand
