#pragma once

#include <cstdint>

#include "base/LineWriter.h"
#include "image/PeLayout.h"
#include "process/ModuleHeaders.h"

namespace zkexhand {

// The "Modules" section: every image mapped in the process, by base address, with the ids a
// symbol store finds its build and its debug information by.

// One image's lines: "%08X  %08X  %-16s  %-40s  %s" (base, SizeOfImage, code id, debug id or
// "-", path), the PDB line, the version line and a note where the CodeView record is odd; or
// "%08X  ?  %s" when headers is null (they could not be read). version: the image's fixed
// version information, or null.
void WriteModuleLines(LineWriter& writer, uint32_t base, const char* path, const ModuleHeaders* headers,
                      const PeFixedFileInfo* version);

}  // namespace zkexhand
