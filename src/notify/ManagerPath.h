#pragma once

#include <cstddef>

#include "base/CodePage.h"
#include "base/PathCapacity.h"

namespace zkexhand {

// How the manager library's file is named and where it may be looked for. Pure string work:
// every result fits its buffer or is not made at all, so no load ever starts from a cut path.

constexpr char kManagerLibraryName[] = "ZKPM.DLL";

// Ends a module's full file name at its last separator, leaving its directory without a
// trailing separator ("C:\Apps\x.dll" -> "C:\Apps", "C:\x.dll" -> "C:"). A name with no
// separator leaves an empty string: a bare file name names no folder we could trust.
void CutToDirectory(char* fileName, LeadBytePredicate isLeadByte = IsAnsiLeadByte);

// directory (length characters, not necessarily terminated), a backslash unless its last
// character already is one, then the library's name, into out. False, with out empty, when
// the directory is empty or the result would not fit capacity with its terminator.
bool JoinLibraryPath(const char* directory, size_t length, char* out, size_t capacity,
                     LeadBytePredicate isLeadByte = IsAnsiLeadByte);

// True for a folder that does not depend on the current directory: a drive letter, a colon
// and a separator ("C:\bin"), or a UNC name ("\\server\share"). "bin", "." and "C:bin" are
// relative and resolve against the current directory, which the search must never use.
bool IsAbsoluteDirectory(const char* entry, size_t length);

// Steps through a semicolon-separated folder list such as PATH. Gives the next non-empty entry
// at *cursor as begin and length and moves the cursor past it; false at the end of the list.
bool NextListEntry(const char** cursor, const char** begin, size_t* length);

}  // namespace zkexhand
