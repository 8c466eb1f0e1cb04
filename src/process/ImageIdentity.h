#pragma once

#include <cstdint>

#include "image/PeImage.h"
#include "process/ProcessMemory.h"

namespace zkexhand {

// The two fields of a PE header that tell one build of a module from another. A file on disk
// is taken for the image loaded from it only when both agree.
struct ImageIdentity {
    uint32_t timeDateStamp;
    uint32_t sizeOfImage;
};

// The identity in the header of the image loaded at base, read through memory; false unless
// that header is whole: the DOS and PE signatures, the file header, the optional header up to
// SizeOfImage and the whole section table can be read (a header zeroed, made no-access or
// readable only in part gives false).
bool ReadLoadedIdentity(const ProcessMemory& memory, uint32_t base, ImageIdentity* identity);

// The identity in the headers of a file in view; false when the view has no PE headers.
bool ReadFileIdentity(const PeImage& file, ImageIdentity* identity);

// Whether the file is the loaded image: its identity equals the one of the header in memory
// when that is whole (inMemory not null), else the one the loader recorded when it loaded the
// image (loader not null). False when neither is known, or the size is 0.
bool IsLoadedImageFile(const ImageIdentity* inMemory, const ImageIdentity* loader, const ImageIdentity& file);

}  // namespace zkexhand
