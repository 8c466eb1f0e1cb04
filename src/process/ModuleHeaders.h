#pragma once

#include <cstdint>

#include "image/CodeViewRecord.h"
#include "image/PeImage.h"
#include "image/PeLayout.h"
#include "process/ProcessMemory.h"

namespace zkexhand {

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

}  // namespace zkexhand
