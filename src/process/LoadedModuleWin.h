#pragma once

#include <windows.h>

#include <cstdint>

#include "image/FixedVersion.h"
#include "process/ModuleHeaders.h"

namespace zkexhand {

// What the report says of one image mapped in the process, taken before its lines are written.
struct LoadedModuleFacts {
    char path[MAX_PATH];  // from the loader's list, else the mapped file's; "(no file name)"
    bool hasHeaders;      // false: the headers could not be read or their signatures are gone
    ModuleHeaders headers;
    bool hasVersion;  // the image's own version resource gave its fixed version information
    PeFixedFileInfo version;
};

// Takes the facts of the image loaded at base: its file name (each way of finding it under a
// guard of its own), its headers and its fixed version information, read in memory.
void MeasureLoadedModule(uint32_t base, LoadedModuleFacts* facts);

}  // namespace zkexhand
