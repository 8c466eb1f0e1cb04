#pragma once

#include <cstdint>

#include "image/PeImage.h"
#include "image/PeLayout.h"

namespace zkexhand {

// A small reader of a PE file's resource tree. Offsets inside the tree count from the root
// directory, whose RVA is R; FileDelta is PointerToRawData - VirtualAddress of the section
// that holds the root, so the bytes of RVA x lie at offset x + FileDelta of a file view
// (0 for a view over memory). Every directory, entry and data entry is checked to lie in
// the view before it is used; nothing here follows a link more than once per call, so a
// tree whose entries lead back into itself cannot make a walk loop.

class ResourceSubdirectory;
struct ResourceDataEntry;

class ResourceDirectory {
  public:
    // Loads the directory at directoryRva when it is not 0 and its 16-byte header and all
    // its entries lie inside the view.
    ResourceDirectory(const ImageView& view, uint32_t directoryRva, uint32_t resourceRva, int32_t fileDelta);
    virtual ~ResourceDirectory() = default;
    ResourceDirectory(const ResourceDirectory&) = delete;
    ResourceDirectory& operator=(const ResourceDirectory&) = delete;

    bool IsLoaded() const { return directory_ != nullptr; }
    uint32_t DirectoryRva() const { return directoryRva_; }
    uint32_t ResourceRva() const { return resourceRva_; }
    int32_t FileDelta() const { return fileDelta_; }
    uint32_t EntryCount() const { return entryCount_; }

    // The first ID entry (named entries are passed over) whose Name has id in its low 16
    // bits; false when there is none.
    bool FindIdEntry(uint16_t id, PeResourceDirectoryEntry* entry, uint32_t* index = nullptr) const;
    // A new subdirectory for that entry when it has the subdirectory bit; null otherwise.
    // The caller owns it: release it with ReleaseResource.
    ResourceSubdirectory* SubdirectoryById(uint16_t id) const;
    // Stepping through the entries, starting from null. Each call takes ownership of
    // previous and releases it, whether or not a next object follows; null after the last.
    ResourceSubdirectory* NextSubdirectory(ResourceSubdirectory* previous) const;
    // For a type directory, whose entries are the resource names: the data entry of the
    // first language of the next usable name. Entries that are no subdirectory, have no
    // language, or whose structures or data do not lie in the view are passed over.
    ResourceDataEntry* NextDataEntry(ResourceDataEntry* previous) const;

  protected:
    void Load(uint32_t directoryRva);
    bool NextIndex(bool hasPrevious, uint32_t previousIndex, uint32_t* index) const;
    bool ReadEntry(uint32_t index, PeResourceDirectoryEntry* entry) const;
    // View offset of the bytes at RVA rva, when length of them lie inside the view.
    bool RvaToViewOffset(uint32_t rva, uint32_t length, uint32_t* offset) const;
    ResourceSubdirectory* MakeSubdirectory(uint32_t index, const PeResourceDirectoryEntry& entry) const;
    ResourceDataEntry* MakeDataEntry(uint32_t index) const;

    const ImageView& view_;
    uint32_t directoryRva_ = 0;
    uint32_t resourceRva_ = 0;
    int32_t fileDelta_ = 0;
    uint32_t entryCount_ = 0;
    const unsigned char* directory_ = nullptr;  // the IMAGE_RESOURCE_DIRECTORY; null when not loaded
    const unsigned char* entries_ = nullptr;    // its first entry
    const unsigned char* idEntries_ = nullptr;  // its first ID entry
    uint32_t entriesOffset_ = 0;                // view offset of entries_
    uint32_t namedEntries_ = 0;
    uint32_t idEntryCount_ = 0;
};

// A directory reached from an entry of its parent; Index is that entry's position among
// all the parent's entries (named and ID together, from 0).
class ResourceSubdirectory : public ResourceDirectory {
  public:
    ResourceSubdirectory(const ImageView& view, uint32_t directoryRva, uint32_t resourceRva,
                         int32_t fileDelta, uint32_t index)
        : ResourceDirectory(view, directoryRva, resourceRva, fileDelta), index_(index) {}
    uint32_t Index() const { return index_; }

  private:
    uint32_t index_;
};

// The root of a PE image's resource tree: data directory 2, in the first section whose
// VirtualAddress <= R < VirtualAddress + VirtualSize. Not loaded when there is none.
class ResourceRoot : public ResourceDirectory {
  public:
    explicit ResourceRoot(const PeImage& image);
    const PeImage& Image() const { return image_; }

  private:
    const PeImage& image_;
};

// One resource's data, reached through a name entry of a type directory.
struct ResourceDataEntry {
    uint32_t Index = 0;                        // position of the name entry it was reached from
    const unsigned char* DataEntry = nullptr;  // its IMAGE_RESOURCE_DATA_ENTRY in the view
    const unsigned char* Base = nullptr;
    int32_t FileDelta = 0;
    PeResourceDataEntry Entry = {};       // copy of *DataEntry
    const unsigned char* Data = nullptr;  // Base + FileDelta + Entry.OffsetToData

    // The resource's bytes (its RVA mapped with the root section's delta: the data is taken
    // to lie in that section) and their count; the whole block lies in the view.
    const unsigned char* DataPointer() const { return Data; }
    uint32_t Size() const { return Entry.Size; }
};

void ReleaseResource(ResourceSubdirectory* directory);
void ReleaseResource(ResourceDataEntry* entry);

}  // namespace zkexhand
