/*
 * Gathers a module's stamp, image size and CodeView record through bounded reads. Both entry
 * points clear the result and get a file header and an optional header, one from memory and the
 * other from a file view, then share the same step that fills the result. Failing to find a
 * CodeView record does not make them fail.
 */
#include "process/ModuleHeaders.h"

#include <cstddef>

namespace zkexhand {

namespace {

// A linker writes a handful of debug entries; the directory's Size could claim millions.
constexpr uint32_t kMaxDebugEntries = 16;
// The record's header and a PDB path of any sensible length.
constexpr uint32_t kMaxCodeViewBytes = kCodeViewHeaderSize + 1024;

// The first CodeView entry of the debug directory whose data is mapped in the image.
void ReadCodeView(const ProcessMemory& memory, uint32_t base, const PeDataDirectory& debug,
                  ModuleHeaders* headers) {
    // The bounds here and below rest on sizeOfImage, which the caller must have set before.
    if (debug.VirtualAddress == 0 || debug.VirtualAddress >= headers->sizeOfImage) return;
    const uint32_t count = debug.Size / sizeof(PeDebugDirectory);
    for (uint32_t i = 0; i < count && i < kMaxDebugEntries; ++i) {
        PeDebugDirectory entry;
        if (!ReadAt(memory, base + debug.VirtualAddress + i * static_cast<uint32_t>(sizeof(PeDebugDirectory)),
                    &entry))
            return;
        if (entry.Type != kImageDebugTypeCodeView || entry.AddressOfRawData == 0) continue;
        if (entry.AddressOfRawData >= headers->sizeOfImage) continue;
        // The check above keeps this at 1 or more. With an image of 0x5000 bytes and data at
        // 0x4FF0, at most 16 bytes are read, whatever SizeOfData claims.
        const uint32_t room = headers->sizeOfImage - entry.AddressOfRawData;
        uint32_t wanted = entry.SizeOfData < kMaxCodeViewBytes ? entry.SizeOfData : kMaxCodeViewBytes;
        if (wanted > room) wanted = room;
        uint8_t bytes[kMaxCodeViewBytes];
        // A short read still counts as an entry found: the parser gets just the bytes that
        // arrived, and codeViewBytes records how many.
        const size_t got = memory.Read(base + entry.AddressOfRawData, bytes, wanted);
        headers->hasCodeView = true;
        headers->codeViewBytes = static_cast<uint32_t>(got);
        headers->codeView = ParseCodeViewRecord(bytes, got, &headers->record);
        return;
    }
}

void TakeHeaders(const ProcessMemory& memory, uint32_t base, const PeFileHeader& file,
                 const PeOptionalHeader32& optional, ModuleHeaders* headers) {
    headers->timeDateStamp = file.TimeDateStamp;
    headers->sizeOfImage = optional.SizeOfImage;
    // Both the directory count and the header's stated size must reach the debug entry, index 6,
    // so the header needs at least 96 + 7 * 8 = 152 bytes. In a shorter one, those bytes of the
    // structure belong to whatever follows the header.
    if (optional.NumberOfRvaAndSizes > kImageDirectoryEntryDebug &&
        file.SizeOfOptionalHeader >= offsetof(PeOptionalHeader32, DataDirectory) +
                                         (kImageDirectoryEntryDebug + 1) * sizeof(PeDataDirectory))
        ReadCodeView(memory, base, optional.DataDirectory[kImageDirectoryEntryDebug], headers);
}

}  // namespace

bool ReadModuleHeaders(const ProcessMemory& memory, uint32_t base, ModuleHeaders* headers) {
    *headers = ModuleHeaders{};
    uint16_t signature = 0;
    uint32_t newHeader = 0, ntSignature = 0;
    // The margin of 0x1000 keeps the header addresses computed below from wrapping past 32 bits:
    // for base 0x10000000 the largest newHeader accepted is 0xEFFFEFFF.
    if (!ReadAt(memory, base, &signature) || signature != kImageDosSignature ||
        !ReadAt(memory, base + kDosNewHeaderOffset, &newHeader) || newHeader > UINT32_MAX - base - 0x1000)
        return false;
    const uint32_t nt = base + newHeader;
    PeFileHeader file;
    PeOptionalHeader32 optional;
    if (!ReadAt(memory, nt, &ntSignature) || ntSignature != kImageNtSignature ||
        !ReadAt(memory, nt + 4, &file) || !ReadAt(memory, nt + kOptionalHeaderOffset, &optional))
        return false;
    TakeHeaders(memory, base, file, optional, headers);
    return true;
}

bool ReadModuleFileHeaders(const ProcessMemory& memory, uint32_t base, const PeImage& file,
                           ModuleHeaders* headers) {
    *headers = ModuleHeaders{};
    if (file.NtHeaders() == nullptr) return false;
    TakeHeaders(memory, base, file.FileHeader(), file.OptionalHeader(), headers);
    return true;
}

}  // namespace zkexhand
