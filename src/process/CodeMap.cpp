/*
 * Turns PE section tables into a sorted array of address ranges and answers lookups by binary
 * search. Both module entry points, one reading headers from process memory and one from a file,
 * pass each section header to the same filter, which checks its bounds and inserts it. Lookup
 * relies on the ranges being sorted and disjoint, so every insertion restores the order.
 */
#include "process/CodeMap.h"

#include <cstddef>

#include "image/PeLayout.h"

namespace zkexhand {

namespace {

constexpr uint32_t kScnCntCode = 0x00000020;     // IMAGE_SCN_CNT_CODE
constexpr uint32_t kScnMemExecute = 0x20000000;  // IMAGE_SCN_MEM_EXECUTE
// A real image has a few dozen sections; the count is a 16-bit field.
constexpr uint32_t kMaxSections = 96;

}  // namespace

bool CodeMap::AddModule(const ProcessMemory& memory, uint32_t moduleBase) {
    uint16_t signature = 0;
    uint32_t newHeader = 0;
    if (!ReadAt(memory, moduleBase, &signature) || signature != kImageDosSignature) return false;
    if (!ReadAt(memory, moduleBase + kDosNewHeaderOffset, &newHeader)) return false;
    const uint32_t ntHeaders = moduleBase + newHeader;
    uint32_t ntSignature = 0, imageSize = 0;
    PeFileHeader file;
    if (!ReadAt(memory, ntHeaders, &ntSignature) || ntSignature != kImageNtSignature ||
        !ReadAt(memory, ntHeaders + kFileHeaderOffset, &file) ||
        !ReadAt(memory, ntHeaders + kOptionalHeaderOffset + offsetof(PeOptionalHeader32, SizeOfImage),
                &imageSize) ||
        newHeader > imageSize) {
        return false;
    }
    // The table follows the optional header, whose length comes from the file header, not from the
    // structure's size.
    const uint32_t table = ntHeaders + kOptionalHeaderOffset + file.SizeOfOptionalHeader;
    const uint32_t count = file.NumberOfSections < kMaxSections ? file.NumberOfSections : kMaxSections;
    bool added = false;
    for (uint32_t index = 0; index < count; ++index) {
        PeSectionHeader section;
        if (!ReadAt(memory, table + index * static_cast<uint32_t>(sizeof(PeSectionHeader)), &section)) break;
        // AddSection stands left of || so that it still runs once a section has been added.
        added = AddSection(section, moduleBase, imageSize) || added;
    }
    return added;
}

bool CodeMap::AddModuleFromFile(const PeImage& file, uint32_t moduleBase) {
    if (file.NtHeaders() == nullptr) return false;
    const uint32_t imageSize = file.OptionalHeader().SizeOfImage;
    const uint32_t sections = file.FileHeader().NumberOfSections;
    const uint32_t count = sections < kMaxSections ? sections : kMaxSections;
    bool added = false;
    for (uint32_t index = 0; index < count; ++index) {
        PeSectionHeader section;
        if (!file.ReadSection(index, &section)) break;
        added = AddSection(section, moduleBase, imageSize) || added;
    }
    return added;
}

bool CodeMap::AddSection(const PeSectionHeader& section, uint32_t moduleBase, uint32_t imageSize) {
    // Either flag is enough.
    if ((section.Characteristics & (kScnCntCode | kScnMemExecute)) == 0) return false;
    const uint32_t size = section.VirtualSize != 0 ? section.VirtualSize : section.SizeOfRawData;
    // The section must lie inside the image, which lies inside the address space.
    if (section.VirtualAddress >= imageSize || size > imageSize - section.VirtualAddress) return false;
    // With this and the check above, start + size cannot wrap: base 0x400000, address 0x1000 and
    // size 0x5000 give [0x401000, 0x406000).
    if (moduleBase > UINT32_MAX - imageSize) return false;
    if (size == 0) return false;
    const uint32_t start = moduleBase + section.VirtualAddress;
    return Add(start, start + size, moduleBase);
}

bool CodeMap::Add(uint32_t start, uint32_t end, uint32_t moduleBase) {
    // When the table is full the range is dropped; those already stored stay searchable.
    if (size_ == kMaxRanges) return false;
    // Sections of one image can come in any order in its table; keep the table sorted.
    size_t at = size_;
    while (at > 0 && ranges_[at - 1].start > start) {
        ranges_[at] = ranges_[at - 1];
        --at;
    }
    ranges_[at] = Range{start, end, moduleBase};
    ++size_;
    return true;
}

const CodeMap::Range* CodeMap::Find(uint32_t address) const {
    size_t low = 0, high = size_;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        // Finds the first range ending above address. With [0x1000, 0x2000) and [0x5000, 0x6000),
        // address 0x2000 leaves low at 1, since end is exclusive.
        if (ranges_[middle].end <= address)
            low = middle + 1;
        else
            high = middle;
    }
    // That range may still start above address, which then lies in a gap; low equals size_ when
    // address is past every range or the map is empty.
    if (low < size_ && ranges_[low].start <= address && address < ranges_[low].end) return &ranges_[low];
    return nullptr;
}

}  // namespace zkexhand
