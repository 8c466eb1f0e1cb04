#include "image/PeImage.h"

#include <cstddef>

namespace zkexhand {

namespace {
constexpr uint32_t kNtHeadersSize = sizeof(PeNtHeaders32);  // signature, file header, optional header
constexpr uint32_t kSectionHeaderSize = sizeof(PeSectionHeader);
}  // namespace

void PeImage::CheckPeHeaders() {
    ntHeaders_ = nullptr;
    if (HeaderStatus() != kHeaderStatusFound || ImageKind() != kImageKindPe) return;
    const uint32_t at = static_cast<uint32_t>(NewHeaderOffset());
    PeNtHeaders32 headers;
    if (!Read(at, &headers, kNtHeadersSize)) return;
    // at + 24 + SizeOfOptionalHeader cannot overflow: at + 248 already lies in the view.
    const uint32_t sections = at + kOptionalHeaderOffset + headers.FileHeader.SizeOfOptionalHeader;
    if (!Contains(sections, headers.FileHeader.NumberOfSections * kSectionHeaderSize)) return;
    headers_ = headers;
    sectionTableOffset_ = sections;
    sectionTableReadable_ = IsReadable(sections, headers.FileHeader.NumberOfSections * kSectionHeaderSize);
    ntHeaders_ = Base() + at;
    if (IsMemoryImage()) FitMemorySize();
}

void PeImage::FitMemorySize() {
    // A loaded image reaches past its header region: let later reads reach every section.
    // SizeOfImage comes from the image itself, so it is kept from running past the top of
    // the address space; pages it claims that are not there fail the guarded reads.
    const uintptr_t room = UINTPTR_MAX - reinterpret_cast<uintptr_t>(Base());
    const uint32_t size = headers_.OptionalHeader.SizeOfImage;
    SetSize(room < size ? static_cast<uint32_t>(room) : size);
}

void PeImage::AdoptHeaders(const PeImage& file) {
    if (!IsOpen() || !IsMemoryImage() || file.ntHeaders_ == nullptr || file.IsMemoryImage()) return;
    headers_ = file.headers_;
    sectionSource_ = &file;
    ntHeaders_ = file.ntHeaders_;
    FitMemorySize();
}

bool PeImage::ReadSection(uint32_t index, PeSectionHeader* section) const {
    if (ntHeaders_ == nullptr || index >= headers_.FileHeader.NumberOfSections) return false;
    if (sectionSource_ != nullptr) return sectionSource_->ReadSection(index, section);
    const uint32_t at = sectionTableOffset_ + index * kSectionHeaderSize;
    return sectionTableReadable_ ? ReadReadable(at, section, kSectionHeaderSize)
                                 : Read(at, section, kSectionHeaderSize);
}

// The first section whose initialised bytes hold rva; bounded by NumberOfSections, whose
// table was checked to lie in the view.
bool PeImage::SectionTest(uint32_t rva, PeSectionHeader* section) const {
    if (ntHeaders_ == nullptr) return false;
    for (uint32_t i = 0; i < headers_.FileHeader.NumberOfSections; ++i) {
        if (!ReadSection(i, section)) return false;
        // The smaller size, so an RVA in a section's uninitialised tail maps to nothing.
        const uint32_t length =
            section->VirtualSize < section->SizeOfRawData ? section->VirtualSize : section->SizeOfRawData;
        if (section->VirtualAddress <= rva && rva - section->VirtualAddress < length) return true;
    }
    return false;
}

bool PeImage::RvaToOffset(uint32_t rva, uint32_t* offset) const {
    PeSectionHeader section;
    if (!SectionTest(rva, &section)) return false;
    const uint32_t inSection = rva - section.VirtualAddress;
    if (inSection > UINT32_MAX - section.PointerToRawData) return false;
    *offset = section.PointerToRawData + inSection;
    return true;
}

bool PeImage::RvaToViewOffset(uint32_t rva, uint32_t* offset) const {
    uint32_t at = 0;
    if (IsMemoryImage()) {
        PeSectionHeader section;
        if (!SectionTest(rva, &section)) return false;
        at = rva;  // the loader laid the image out at its RVAs
    } else if (!RvaToOffset(rva, &at)) {
        return false;
    }
    if (!Contains(at, 1)) return false;
    *offset = at;
    return true;
}

const unsigned char* PeImage::RvaToPointer(uint32_t rva) const {
    uint32_t offset = 0;
    return RvaToViewOffset(rva, &offset) ? Base() + offset : nullptr;
}

const unsigned char* PeImage::DataDirectory(uint32_t index) const {
    if (ntHeaders_ == nullptr || index >= kImageNumberOfDirectoryEntries) return nullptr;
    const uint32_t rva = headers_.OptionalHeader.DataDirectory[index].VirtualAddress;
    return rva == 0 ? nullptr : RvaToPointer(rva);
}

}  // namespace zkexhand
