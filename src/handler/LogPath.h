#pragma once

#include <cstddef>

#include "base/CodePage.h"
#include "base/PathCapacity.h"

namespace zkexhand {

constexpr char kDefaultAppName[] = "Quorvel";
constexpr char kLogExtension[] = ".ZKE";

// Copies appName (or the default name when null) into out, cut to capacity - 1 bytes at a
// character boundary so that a double-byte character is never split. out has capacity bytes.
void CopyAppName(const char* appName, char* out, size_t capacity,
                 LeadBytePredicate isLeadByte = IsAnsiLeadByte);

// The log path for a host executable: everything up to and including its last separator,
// then appName and ".ZKE". False, with out empty, when the host path has no separator or
// the result would not fit in capacity - 1 characters: then there is no log at all, rather
// than a shortened name that could land on some other file.
bool MakeLogPath(const char* hostPath, const char* appName, char* out, size_t capacity,
                 LeadBytePredicate isLeadByte = IsAnsiLeadByte);

}  // namespace zkexhand
