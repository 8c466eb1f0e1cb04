#include "process/LogicalAddress.h"

#include "base/GuardedRead.h"
#include "image/PeLayout.h"

namespace zkexhand {

namespace {
template <typename T>
bool ReadAt(uintptr_t address, T* value) {
    return TryReadMemory(address, value, sizeof(T)) == sizeof(T);
}

// The section rule: [start, start + max(VirtualSize, SizeOfRawData)], both ends included.
bool SectionHolds(uint32_t start, uint32_t virtualSize, uint32_t rawSize, uint32_t relative,
                  uint32_t* offset) {
    const uint32_t extent = virtualSize > rawSize ? virtualSize : rawSize;
    // relative - start <= extent is start <= relative <= start + extent without the overflow.
    if (relative < start || relative - start > extent) return false;
    *offset = relative - start;
    return true;
}
}  // namespace

bool FindSectionOffset(uintptr_t moduleBase, uintptr_t address, SectionOffset* result) {
    // No signature is tested: a loaded module's headers are taken as they stand. Every read
    // is guarded, so a strange allocation base gives false instead of a fault.
    uint32_t newHeader = 0;
    if (!ReadAt(moduleBase + kDosNewHeaderOffset, &newHeader)) return false;
    const uintptr_t ntHeaders = moduleBase + newHeader;
    PeFileHeader fileHeader;
    if (!ReadAt(ntHeaders + kFileHeaderOffset, &fileHeader)) return false;
    const uintptr_t table = ntHeaders + kOptionalHeaderOffset + fileHeader.SizeOfOptionalHeader;
    const uint32_t relative = static_cast<uint32_t>(address - moduleBase);
    // The count is a 16-bit field: at most 65535 headers are looked at.
    for (uint32_t index = 0; index < fileHeader.NumberOfSections; ++index) {
        PeSectionHeader section;
        if (!ReadAt(table + index * sizeof(PeSectionHeader), &section)) return false;
        uint32_t offset = 0;
        if (SectionHolds(section.VirtualAddress, section.VirtualSize, section.SizeOfRawData, relative,
                         &offset)) {
            result->section = index + 1;
            result->offset = offset;
            return true;
        }
    }
    return false;
}

bool FindFileSectionOffset(const PeImage& file, uint32_t rva, SectionOffset* result) {
    // ReadSection is bounded by NumberOfSections, whose whole table lies in the view.
    for (uint32_t index = 0; index < file.FileHeader().NumberOfSections; ++index) {
        PeSectionHeader section;
        if (!file.ReadSection(index, &section)) return false;
        uint32_t offset = 0;
        if (SectionHolds(section.VirtualAddress, section.VirtualSize, section.SizeOfRawData, rva, &offset)) {
            result->section = index + 1;
            result->offset = offset;
            return true;
        }
    }
    return false;
}

}  // namespace zkexhand
