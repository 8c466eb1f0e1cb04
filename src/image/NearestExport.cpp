#include <cstdint>

#include "image/PeImage.h"

namespace zkexhand {

// The scan reads every slot through the view: over memory that is the guarded read, which
// asks VirtualQuery whether the pages are committed and neither PAGE_NOACCESS nor
// PAGE_GUARD. (IsBadReadPtr would answer the same for every range but raises a guard-page
// exception on a guard page under Wine, which during a crash re-enters the crash entry.)

namespace {

constexpr uint32_t kMaxExportNameLength = 4096;  // longer is no name a linker writes

// One of the three export tables. A table that lies wholly on readable pages is probed
// once, with one VirtualQuery walk; otherwise every slot is probed as it is read.
class SlotTable {
  public:
    SlotTable(const PeImage& image, uint32_t offset, uint32_t slotSize, int32_t count)
        : image_(image), offset_(offset), slotSize_(slotSize) {
        const uint64_t length = count > 0 ? static_cast<uint64_t>(count) * slotSize : 0;
        readable_ = length <= image.Size() && image.IsReadable(offset, static_cast<uint32_t>(length));
    }
    bool Read(uint32_t index, void* out) const {
        const uint64_t at = static_cast<uint64_t>(offset_) + static_cast<uint64_t>(index) * slotSize_;
        if (at > UINT32_MAX) return false;
        const uint32_t at32 = static_cast<uint32_t>(at);
        return readable_ ? image_.ReadReadable(at32, out, slotSize_) : image_.Read(at32, out, slotSize_);
    }

  private:
    const PeImage& image_;
    uint32_t offset_;
    uint32_t slotSize_;
    bool readable_ = false;
};

}  // namespace

bool PeImage::FindNearestExport(uintptr_t address, const char** name, const void** exportAddress) const {
    // 1-2: the directory, probed whole before any field is used.
    const unsigned char* directory = DataDirectory(kImageDirectoryEntryExport);
    uint32_t directoryOffset = 0;
    PeExportDirectory exports;
    if (directory == nullptr || !Contains(directory, sizeof(exports), &directoryOffset) ||
        !Read(directoryOffset, &exports, sizeof(exports))) {
        return false;
    }
    // 3-5: outputs cleared, the three tables mapped, a positive count of names.
    *name = nullptr;
    *exportAddress = nullptr;
    uint32_t functions = 0, names = 0, ordinals = 0;
    if (!RvaToViewOffset(exports.AddressOfFunctions, &functions) ||
        !RvaToViewOffset(exports.AddressOfNames, &names) ||
        !RvaToViewOffset(exports.AddressOfNameOrdinals, &ordinals)) {
        return false;
    }
    const int32_t nameCount = static_cast<int32_t>(exports.NumberOfNames);
    const int32_t functionCount = static_cast<int32_t>(exports.NumberOfFunctions);
    if (nameCount <= 0) return false;

    // 6-7: one pass in name-table order. Bounded by NumberOfNames, and sooner by the view:
    // the first slot that cannot be read ends the scan.
    const SlotTable nameTable(*this, names, 4, nameCount);
    const SlotTable ordinalTable(*this, ordinals, 2, nameCount);
    const SlotTable functionTable(*this, functions, 4, functionCount);
    uintptr_t bestDistance = UINTPTR_MAX;
    uint32_t bestEntry = 0, bestName = 0;
    bool found = false;
    for (int32_t j = 0; j < nameCount; ++j) {
        const uint32_t index = static_cast<uint32_t>(j);
        uint32_t nameRva = 0;
        uint16_t ordinal = 0;
        if (!nameTable.Read(index, &nameRva) || !ordinalTable.Read(index, &ordinal)) break;
        // NumberOfNames can exceed NumberOfFunctions in hand-made DLLs; ordinals are bounded
        // by NumberOfFunctions, taken as signed.
        uint32_t functionRva = 0, entry = 0, text = 0;
        if (static_cast<int32_t>(ordinal) >= functionCount || !functionTable.Read(ordinal, &functionRva))
            continue;
        // In a loaded image an entry's offset is its RVA, so an entry that cannot be nearer is
        // passed over before its RVAs are looked up in the section table (ntdll has thousands).
        const uintptr_t loadedEntry = reinterpret_cast<uintptr_t>(Base()) + functionRva;
        if (IsMemoryImage() && (loadedEntry >= address || address - loadedEntry >= bestDistance)) continue;
        if (!RvaToViewOffset(functionRva, &entry) || !RvaToViewOffset(nameRva, &text)) continue;
        const uintptr_t entryAddress = reinterpret_cast<uintptr_t>(Base()) + entry;
        // Strictly below, strictly nearer: an export at the address itself is not chosen, and
        // of two names for one entry the first stays.
        if (entryAddress >= address || address - entryAddress >= bestDistance) continue;
        // The caller prints the name: it must end inside the view.
        if (TextLength(text, kMaxExportNameLength) < 0) continue;
        bestDistance = address - entryAddress;
        bestEntry = entry;
        bestName = text;
        found = true;
    }
    // 8-9.
    if (!found) return false;
    *name = reinterpret_cast<const char*>(Base() + bestName);
    *exportAddress = Base() + bestEntry;
    return true;
}

}  // namespace zkexhand
