#pragma once

#include <cstdint>

#include "base/LineWriter.h"
#include "image/CodeViewRecord.h"
#include "image/PeImage.h"
#include "image/PeLayout.h"
#include "report/ProcessMemory.h"

// The "Modules" section: every image mapped in the process, by base address, with the ids a
// symbol store finds its build and its debug information by.

constexpr char kModulesHeading[] = "\r\nModules:\r\n";

// What an image's headers in memory tell of it.
struct ModuleHeaders {
    uint32_t timeDateStamp = 0;
    uint32_t sizeOfImage = 0;
    bool hasCodeView = false;    // the debug directory has a CodeView entry mapped in the image
    uint32_t codeViewBytes = 0;  // how many of its bytes could be read (at most a bound)
    CodeViewStatus codeView = CodeViewStatus::TooShort;
    CodeViewInfo record = {};
};

// Reads the headers of the image at base through memory: signatures, TimeDateStamp,
// SizeOfImage and the first CodeView entry of the debug directory. False when the headers
// cannot be read or their signatures are gone.
bool ReadModuleHeaders(const ProcessMemory& memory, uint32_t base, ModuleHeaders* headers);
// The same for an image whose header in memory is gone, from the headers of its file in view
// (checked by the caller to be the loaded image); the CodeView record is still read in memory.
bool ReadModuleFileHeaders(const ProcessMemory& memory, uint32_t base, const PeImage& file,
                           ModuleHeaders* headers);

// One image's lines: "%08X  %08X  %-16s  %-40s  %s" (base, SizeOfImage, code id, debug id or
// "-", path), the PDB line, the version line and a note where the CodeView record is odd; or
// "%08X  ?  %s" when headers is null (they could not be read). version: the image's fixed
// version information, or null.
void WriteModuleLines(LineWriter& writer, uint32_t base, const char* path, const ModuleHeaders* headers,
                      const PeFixedFileInfo* version);
