#pragma once

#include <cstdint>

#include "image/ImageHeaderView.h"
#include "image/PeLayout.h"

namespace zkexhand {

// The PE headers of a classified image. NtHeaders is set only when the file header, the
// optional header with all sixteen data-directory entries and the whole section table lie
// inside the view. Addresses handed out point into the view's bytes and are valid only
// while the view is open.
//
// Use over a loaded module (the call-stack walk):
//     MEMORY_BASIC_INFORMATION info;
//     if (VirtualQuery(pc, &info, sizeof(info)) != 0) {
//         PeImage image(info.AllocationBase);
//         const char* name = nullptr;
//         const void* entry = nullptr;
//         if (image.FindNearestExport(pc, &name, &entry)) ... name, pc - (uintptr_t)entry
//     }   // the view is closed here; name and entry are dead
class PeImage : public ImageHeaderView {
  public:
    explicit PeImage(const void* address) : ImageHeaderView(address) { CheckPeHeaders(); }
    explicit PeImage(const char* path) : ImageHeaderView(path) { CheckPeHeaders(); }
    PeImage(const void* bytes, uint32_t size) : ImageHeaderView(bytes, size) { CheckPeHeaders(); }
    // Over the image loaded at address, whose own headers are used when they are whole; else
    // those of file, a view over the image's file that the caller keeps open while this one
    // lives (and has checked to be the loaded image): its data directories and section table
    // then lead to the bytes in memory at Base + RVA, read as over any loaded image.
    PeImage(const void* address, const PeImage& file) : ImageHeaderView(address) {
        CheckPeHeaders();
        if (ntHeaders_ == nullptr) AdoptHeaders(file);
    }
    ~PeImage() override = default;

    // Base + NewHeaderOffset (the PE signature) for a PE image whose headers fit (the file's
    // when they were taken from a file); else null.
    const unsigned char* NtHeaders() const { return ntHeaders_; }
    // Copies of the headers, read once when the view was made; zero unless NtHeaders is set.
    const PeFileHeader& FileHeader() const { return headers_.FileHeader; }
    const PeOptionalHeader32& OptionalHeader() const { return headers_.OptionalHeader; }

    // Address of data directory index's data inside the view (index 0-15), or null when
    // there are no PE headers, the index is out of range, the entry's VirtualAddress is 0 or
    // it maps to nothing. The entry's Size is not used; check lengths with Contains.
    const unsigned char* DataDirectory(uint32_t index) const;
    // File offset of rva: the first section with VirtualAddress <= rva < VirtualAddress +
    // min(VirtualSize, SizeOfRawData) gives PointerToRawData + (rva - VirtualAddress).
    bool RvaToOffset(uint32_t rva, uint32_t* offset) const;
    // Address of rva inside the view (memory: Base + rva; file: Base + RvaToOffset), after
    // the same section test; null when it fails or the result lies outside the view.
    const unsigned char* RvaToPointer(uint32_t rva) const;
    // Offset form of RvaToPointer, for reading through Read.
    bool RvaToViewOffset(uint32_t rva, uint32_t* offset) const;
    // The i-th section header (0-based, below FileHeader().NumberOfSections); false when
    // there are no PE headers or it cannot be read.
    bool ReadSection(uint32_t index, PeSectionHeader* section) const;

    // The named export nearest strictly below address, scanning the export directory
    // afresh: on true, *name is its NUL-terminated name and *exportAddress its entry point,
    // both inside the view. Callers pass both preset to null; they are cleared once the
    // directory is known to be readable and stay null on false. Ties between two names for
    // one entry go to the first in name-table order. Meant for a view over memory, where
    // entry points are the exports' addresses in the process.
    bool FindNearestExport(uintptr_t address, const char** name, const void** exportAddress) const;

  private:
    void CheckPeHeaders();
    void AdoptHeaders(const PeImage& file);
    void FitMemorySize();
    bool SectionTest(uint32_t rva, PeSectionHeader* section) const;

    const unsigned char* ntHeaders_ = nullptr;
    uint32_t sectionTableOffset_ = 0;
    bool sectionTableReadable_ = false;  // probed once, so section reads need no probe each
    PeNtHeaders32 headers_ = {};
    const PeImage* sectionSource_ = nullptr;  // the file whose section table is read, or null
};

}  // namespace zkexhand
