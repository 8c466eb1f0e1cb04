#pragma once

#include <cstddef>

#include "base/CodePage.h"
#include "base/PathCapacity.h"
#include "base/PathCompare.h"

namespace zkexhand {

constexpr char kDefaultAppName[] = "Quorvel";
constexpr char kLogExtension[] = ".ZKE";

// Copies appName (or the default name when null) into out, cut to capacity - 1 bytes at a
// character boundary so that a double-byte character is never split. out has capacity bytes.
void CopyAppName(const char* appName, char* out, size_t capacity,
                 LeadBytePredicate isLeadByte = IsAnsiLeadByte);

// The log's file name, its extension aside, made from an application name that need not be
// one: each single-byte character a Windows file name cannot hold (a control character,
// \ / : * ? " < > |) becomes '_', and so does each dot or space at its end; a name that is
// a device name before its first dot (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, letter case
// aside) gets a '_' before it. Double-byte characters stay whole. Cut to capacity - 1 bytes
// at a character boundary.
void MakeLogFileName(const char* appName, char* out, size_t capacity,
                     LeadBytePredicate isLeadByte = IsAnsiLeadByte);

// The log path for a host executable: everything up to and including its last separator,
// then the log file name made from appName and ".ZKE" (with '_' before the extension when that
// would name the executable itself). False, with out empty, when the host path has no
// separator or the result would not fit in capacity - 1 characters: then there is no log at
// all, rather than a shortened name that could land on some other file.
bool MakeLogPath(const char* hostPath, const char* appName, char* out, size_t capacity,
                 const CodePageCase& rules = AnsiCodePageCase());

}  // namespace zkexhand
