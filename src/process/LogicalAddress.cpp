#include "process/LogicalAddress.h"

#include "base/GuardedRead.h"

namespace zkexhand {

namespace {
constexpr uint32_t kNewHeaderOffsetField = 0x3C;  // e_lfanew
constexpr uint32_t kNumberOfSectionsField = 6;    // in the file header, after the signature
constexpr uint32_t kSizeOfOptionalHeaderField = 20;
constexpr uint32_t kOptionalHeaderOffset = 24;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kVirtualSizeField = 8;
constexpr uint32_t kVirtualAddressField = 12;
constexpr uint32_t kSizeOfRawDataField = 16;

template <typename T>
bool ReadAt(uintptr_t address, T* value) {
    return TryReadMemory(address, value, sizeof(T)) == sizeof(T);
}

uint32_t Load32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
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
    if (!ReadAt(moduleBase + kNewHeaderOffsetField, &newHeader)) return false;
    const uintptr_t ntHeaders = moduleBase + newHeader;
    uint16_t sectionCount = 0;
    uint16_t optionalHeaderSize = 0;
    if (!ReadAt(ntHeaders + kNumberOfSectionsField, &sectionCount) ||
        !ReadAt(ntHeaders + kSizeOfOptionalHeaderField, &optionalHeaderSize)) {
        return false;
    }
    const uintptr_t table = ntHeaders + kOptionalHeaderOffset + optionalHeaderSize;
    const uint32_t relative = static_cast<uint32_t>(address - moduleBase);
    // The count is a 16-bit field: at most 65535 headers are looked at.
    for (uint32_t index = 0; index < sectionCount; ++index) {
        uint8_t header[kSectionHeaderSize];
        if (TryReadMemory(table + index * kSectionHeaderSize, header, sizeof(header)) != sizeof(header))
            return false;
        uint32_t offset = 0;
        if (SectionHolds(Load32(header + kVirtualAddressField), Load32(header + kVirtualSizeField),
                         Load32(header + kSizeOfRawDataField), relative, &offset)) {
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
