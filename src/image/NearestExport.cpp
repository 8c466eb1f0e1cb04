#include <cstdint>

#include "image/PeImage.h"

// The scan reads every slot through the view: over memory that is the guarded read, which
// asks VirtualQuery whether the pages are committed and neither PAGE_NOACCESS nor
// PAGE_GUARD. (IsBadReadPtr would answer the same for every range but raises a guard-page
// exception on a guard page under Wine, which during a crash re-enters the crash entry.)

namespace {

constexpr uint32_t kMaxExportNameLength = 4096;  // longer is no name a linker writes

// Offset of slot index of a table of slotSize-byte slots at table; false past 32 bits.
bool SlotOffset(uint32_t table, uint32_t index, uint32_t slotSize, uint32_t* offset) {
    const uint64_t at = static_cast<uint64_t>(table) + static_cast<uint64_t>(index) * slotSize;
    if (at > UINT32_MAX) return false;
    *offset = static_cast<uint32_t>(at);
    return true;
}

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
    uintptr_t bestDistance = UINTPTR_MAX;
    uint32_t bestEntry = 0, bestName = 0;
    bool found = false;
    for (int32_t j = 0; j < nameCount; ++j) {
        const uint32_t index = static_cast<uint32_t>(j);
        uint32_t nameSlot = 0, ordinalSlot = 0, nameRva = 0;
        uint16_t ordinal = 0;
        if (!SlotOffset(names, index, 4, &nameSlot) || !SlotOffset(ordinals, index, 2, &ordinalSlot) ||
            !Read(nameSlot, &nameRva, 4) || !Read(ordinalSlot, &ordinal, 2)) {
            break;
        }
        // NumberOfNames can exceed NumberOfFunctions in hand-made DLLs; ordinals are bounded
        // by NumberOfFunctions, taken as signed.
        uint32_t functionSlot = 0, functionRva = 0, entry = 0, text = 0;
        if (static_cast<int32_t>(ordinal) >= functionCount ||
            !SlotOffset(functions, ordinal, 4, &functionSlot) || !Read(functionSlot, &functionRva, 4)) {
            continue;
        }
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
