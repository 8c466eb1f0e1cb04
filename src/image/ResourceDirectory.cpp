/*
 * Reads a PE image's resource tree level by level, handing out heap objects for the directories
 * and data blocks it reaches. Load accepts a directory only after its header and entry table pass
 * the bounds check, and the other methods work from the fields it sets, so an unloaded directory
 * acts as an empty one. ResourceRoot finds the root's RVA and the file delta; each child is built
 * with the same two values and the same view, which must outlive them all.
 */
#include "image/ResourceDirectory.h"

#include "base/CrashNew.h"

namespace zkexhand {

namespace {
constexpr uint32_t kDirectorySize = sizeof(PeResourceDirectory);
constexpr uint32_t kEntrySize = sizeof(PeResourceDirectoryEntry);
// Clears the flag that marks a subdirectory link, leaving the offset counted from the root
// directory.
constexpr uint32_t kOffsetMask = ~kImageResourceDataIsDirectory;
}  // namespace

ResourceDirectory::ResourceDirectory(const ImageView& view, uint32_t directoryRva, uint32_t resourceRva,
                                     int32_t fileDelta)
    : view_(view), resourceRva_(resourceRva), fileDelta_(fileDelta) {
    Load(directoryRva);
}

void ResourceDirectory::Load(uint32_t directoryRva) {
    uint32_t at = 0;
    PeResourceDirectory header;
    if (directoryRva == 0 || !RvaToViewOffset(directoryRva, kDirectorySize, &at) ||
        !view_.Read(at, &header, kDirectorySize)) {
        return;
    }
    const uint32_t count = static_cast<uint32_t>(header.NumberOfNamedEntries) + header.NumberOfIdEntries;
    // at + 16 lies in the view; the entries must too (at most 131070 of them).
    if (!view_.Contains(at + kDirectorySize, count * kEntrySize)) return;
    // The fields are set only past both checks: a refused directory keeps a null directory_ and an
    // entry count of 0.
    directoryRva_ = directoryRva;
    entryCount_ = count;
    namedEntries_ = header.NumberOfNamedEntries;
    idEntryCount_ = header.NumberOfIdEntries;
    entriesOffset_ = at + kDirectorySize;
    directory_ = view_.Base() + at;
    entries_ = directory_ + kDirectorySize;
    idEntries_ = entries_ + kEntrySize * namedEntries_;
}

// RVAs map with the root section's delta, modulo 2^32: for a sound file the sum is the true
// offset, for a damaged one the bounds check decides.
bool ResourceDirectory::RvaToViewOffset(uint32_t rva, uint32_t length, uint32_t* offset) const {
    // With a section at RVA 0x5000 and raw offset 0x3000 the delta is -0x2000, so RVA 0x5010 maps
    // to offset 0x3010.
    const uint32_t at = rva + static_cast<uint32_t>(fileDelta_);
    if (!view_.Contains(at, length)) return false;
    *offset = at;
    return true;
}

bool ResourceDirectory::ReadEntry(uint32_t index, PeResourceDirectoryEntry* entry) const {
    // The index test keeps the offset inside the entry table that Load checked.
    return IsLoaded() && index < entryCount_ &&
           view_.Read(entriesOffset_ + index * kEntrySize, entry, kEntrySize);
}

bool ResourceDirectory::FindIdEntry(uint16_t id, PeResourceDirectoryEntry* entry, uint32_t* index) const {
    // ID entries follow the named ones, so the index reported counts both: with 2 named entries
    // the first ID entry has index 2. The scan is linear and does not rely on the entries being
    // sorted.
    for (uint32_t i = 0; i < idEntryCount_; ++i) {
        if (!ReadEntry(namedEntries_ + i, entry)) return false;
        if ((entry->Name & 0xFFFF) == id) {
            if (index != nullptr) *index = namedEntries_ + i;
            return true;
        }
    }
    return false;
}

ResourceSubdirectory* ResourceDirectory::MakeSubdirectory(uint32_t index,
                                                          const PeResourceDirectoryEntry& entry) const {
    // Null means a data link or no memory. A link to a directory outside the view still gives an
    // object, one whose IsLoaded is false. The offset counts from the root: with R = 0x5000, a
    // masked offset of 0x18 leads to RVA 0x5018.
    if ((entry.OffsetToData & kImageResourceDataIsDirectory) == 0) return nullptr;
    return CrashNew<ResourceSubdirectory>(view_, resourceRva_ + (entry.OffsetToData & kOffsetMask),
                                          resourceRva_, fileDelta_, index);
}

ResourceSubdirectory* ResourceDirectory::SubdirectoryById(uint16_t id) const {
    PeResourceDirectoryEntry entry;
    uint32_t index = 0;
    if (!IsLoaded() || !FindIdEntry(id, &entry, &index)) return nullptr;
    return MakeSubdirectory(index, entry);
}

bool ResourceDirectory::NextIndex(bool hasPrevious, uint32_t previousIndex, uint32_t* index) const {
    // Must come before the subtraction below, where a count of 0 would wrap to the largest
    // uint32_t. With 3 entries, previous index 1 gives 2 and previous index 2 ends the walk.
    if (entryCount_ == 0) return false;
    if (!hasPrevious) {
        *index = 0;
        return true;
    }
    if (previousIndex >= entryCount_ - 1) return false;
    *index = previousIndex + 1;
    return true;
}

ResourceSubdirectory* ResourceDirectory::NextSubdirectory(ResourceSubdirectory* previous) const {
    uint32_t index = 0;
    // The position is taken from previous before the release below frees it.
    const bool more = NextIndex(previous != nullptr, previous != nullptr ? previous->Index() : 0, &index);
    ReleaseResource(previous);
    // Entries that lead to no directory are passed over; each step advances, up to EntryCount.
    for (; more && index < entryCount_; ++index) {
        PeResourceDirectoryEntry entry;
        if (!ReadEntry(index, &entry)) return nullptr;
        ResourceSubdirectory* next = MakeSubdirectory(index, entry);
        if (next != nullptr) return next;
    }
    return nullptr;
}

ResourceDataEntry* ResourceDirectory::NextDataEntry(ResourceDataEntry* previous) const {
    uint32_t index = 0;
    const bool more = NextIndex(previous != nullptr, previous != nullptr ? previous->Index : 0, &index);
    ReleaseResource(previous);
    // A null from MakeDataEntry, whether from an unusable entry or lack of memory, moves on to the
    // next name instead of ending the walk.
    for (; more && index < entryCount_; ++index) {
        ResourceDataEntry* next = MakeDataEntry(index);
        if (next != nullptr) return next;
    }
    return nullptr;
}

// The name entry at index, its language directory's first entry (whatever the language),
// the IMAGE_RESOURCE_DATA_ENTRY it points to and the data: all must lie in the view.
ResourceDataEntry* ResourceDirectory::MakeDataEntry(uint32_t index) const {
    PeResourceDirectoryEntry nameEntry, languageEntry;
    if (!ReadEntry(index, &nameEntry) || (nameEntry.OffsetToData & kImageResourceDataIsDirectory) == 0) {
        return nullptr;
    }
    // The language level is needed only during this call, so it lives on the stack.
    const ResourceDirectory languages(view_, resourceRva_ + (nameEntry.OffsetToData & kOffsetMask),
                                      resourceRva_, fileDelta_);
    // Reading entry 0 also fails when the directory did not load or has no entries. A first
    // language entry that leads to yet another directory is refused.
    if (!languages.ReadEntry(0, &languageEntry) ||
        (languageEntry.OffsetToData & kImageResourceDataIsDirectory) != 0) {
        return nullptr;
    }
    uint32_t entryAt = 0, dataAt = 0;
    PeResourceDataEntry data;
    // The two offsets have different origins: the language entry's counts from the root directory,
    // so resourceRva_ is added, while the one inside the data entry is already an RVA. The order
    // matters too, as data is filled by the second step and used by the third.
    if (!RvaToViewOffset(resourceRva_ + languageEntry.OffsetToData, sizeof(data), &entryAt) ||
        !view_.Read(entryAt, &data, sizeof(data)) ||
        !RvaToViewOffset(data.OffsetToData, data.Size, &dataAt) || !view_.IsReadable(dataAt, data.Size)) {
        return nullptr;  // the caller reads the data in place
    }
    ResourceDataEntry* result = CrashNew<ResourceDataEntry>();
    if (result == nullptr) return nullptr;
    result->Index = index;
    // These pointers lead into the view and are not copies, so they are valid only as long as the
    // view is.
    result->DataEntry = view_.Base() + entryAt;
    result->Base = view_.Base();
    result->FileDelta = fileDelta_;
    result->Entry = data;
    result->Data = view_.Base() + dataAt;
    return result;
}

// Directory RVA 0 makes the base constructor load nothing; the real load waits until the section
// is known.
ResourceRoot::ResourceRoot(const PeImage& image) : ResourceDirectory(image, 0, 0, 0), image_(image) {
    if (image.NtHeaders() == nullptr) return;
    const uint32_t root = image.OptionalHeader().DataDirectory[kImageDirectoryEntryResource].VirtualAddress;
    if (root == 0) return;
    // VirtualSize alone here: the root must lie in the section's laid-out extent.
    PeSectionHeader section;
    for (uint32_t i = 0; image.ReadSection(i, &section); ++i) {
        // The first test keeps the subtraction from wrapping, and comparing the distance avoids
        // the sum VirtualAddress + VirtualSize, which could overflow. For a section at 0x5000 of
        // size 0x1000, root 0x5FF0 gives 0xFF0 and matches.
        if (section.VirtualAddress <= root && root - section.VirtualAddress < section.VirtualSize) {
            resourceRva_ = root;
            // A loaded image lies at its RVAs; a file's bytes at the section's raw offset.
            fileDelta_ = image.IsMemoryImage()
                             ? 0
                             : static_cast<int32_t>(section.PointerToRawData - section.VirtualAddress);
            // Load maps the root through fileDelta_, so the delta must be set first. The search
            // stops at this section even when the load is refused.
            Load(root);
            return;
        }
    }
}

void ReleaseResource(ResourceSubdirectory* directory) {
    CrashDelete(directory);
}
void ReleaseResource(ResourceDataEntry* entry) {
    // Frees the descriptor alone; the resource's bytes belong to the view.
    CrashDelete(entry);
}

}  // namespace zkexhand
