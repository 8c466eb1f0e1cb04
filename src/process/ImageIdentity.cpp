#include "process/ImageIdentity.h"

#include <cstddef>

namespace zkexhand {

bool ReadLoadedIdentity(const ProcessMemory& memory, uint32_t base, ImageIdentity* identity) {
    uint16_t signature = 0;
    uint32_t newHeader = 0, ntSignature = 0, sizeOfImage = 0;
    PeFileHeader file;
    if (!ReadAt(memory, base, &signature) || signature != kImageDosSignature ||
        !ReadAt(memory, base + kDosNewHeaderOffset, &newHeader) || newHeader > UINT32_MAX - base)
        return false;
    const uint32_t nt = base + newHeader;
    // The farthest byte looked at below lies within 24 + 0xFFFF + 0xFFFF * 40 bytes of nt.
    if (nt > UINT32_MAX - 0x00300000) return false;
    if (!ReadAt(memory, nt, &ntSignature) || ntSignature != kImageNtSignature ||
        !ReadAt(memory, nt + kFileHeaderOffset, &file) ||
        !ReadAt(memory, nt + kOptionalHeaderOffset + offsetof(PeOptionalHeader32, SizeOfImage), &sizeOfImage))
        return false;
    // The section table is read by every lookup that follows; probe its first and last bytes
    // and, for a table longer than a page, every page between.
    const uint32_t table = nt + kOptionalHeaderOffset + file.SizeOfOptionalHeader;
    const uint32_t tableSize = file.NumberOfSections * static_cast<uint32_t>(sizeof(PeSectionHeader));
    uint8_t byte = 0;
    for (uint32_t at = 0; at < tableSize; at += 0x1000) {
        if (!ReadAt(memory, table + at, &byte)) return false;
    }
    if (tableSize != 0 && !ReadAt(memory, table + tableSize - 1, &byte)) return false;
    *identity = ImageIdentity{file.TimeDateStamp, sizeOfImage};
    return true;
}

bool ReadFileIdentity(const PeImage& file, ImageIdentity* identity) {
    if (file.NtHeaders() == nullptr) return false;
    *identity = ImageIdentity{file.FileHeader().TimeDateStamp, file.OptionalHeader().SizeOfImage};
    return true;
}

bool IsLoadedImageFile(const ImageIdentity* inMemory, const ImageIdentity* loader,
                       const ImageIdentity& file) {
    const ImageIdentity* loaded = inMemory != nullptr ? inMemory : loader;
    return loaded != nullptr && loaded->sizeOfImage != 0 && loaded->sizeOfImage == file.sizeOfImage &&
           loaded->timeDateStamp == file.timeDateStamp;
}

}  // namespace zkexhand
