#pragma once

#include "base/LineWriter.h"
#include "image/VersionRecord.h"

namespace zkexhand {

// The version block of one module in the "File Version Data" section: the path, the version
// strings found, then from the fixed information the file and product versions, the flag
// lines its mask selects, the destination OS and the file type. A string line too long for
// the line buffer has its value cut so that its CR LF is kept.
void WriteVersionRecord(LineWriter& writer, const char* modulePath, const VersionRecord& record);

// Reads the version data of the module file at modulePath and writes its block; nothing at
// all when the file has no readable version resource.
void WriteModuleVersionData(LineWriter& writer, const char* modulePath);

// The same from the resources of the module loaded at base, read in memory: no file is
// opened or mapped.
void WriteLoadedModuleVersionData(LineWriter& writer, const char* modulePath, const void* base);

}  // namespace zkexhand
