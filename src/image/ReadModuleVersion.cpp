#include "image/ReadModuleVersion.h"

#include "image/PeImage.h"
#include "image/ResourceDirectory.h"
#include "image/VersionInfo.h"

namespace zkexhand {

namespace {

// 4-6: every version resource under the type directory, in directory order; the last record
// produced is kept, each is offered to the cache (when there is one). Bounded by the
// directory's EntryCount: every step moves to a later entry.
VersionRecord* ReadVersionResources(const ResourceDirectory& type, const char* path, VersionCache* cache) {
    VersionRecord* result = nullptr;
    for (ResourceDataEntry* entry = type.NextDataEntry(nullptr); entry != nullptr;
         entry = type.NextDataEntry(entry)) {
        VersionRecord* record = ParseVersionBlock(entry->DataPointer(), entry->Size());
        if (record == nullptr) continue;
        ReleaseVersionRecord(result);
        result = record;
        if (cache != nullptr) cache->Insert(path, *record);
    }
    return result;
}

// 3-6 over an image's view, a file's or a loaded module's.
bool ReadImageVersion(const PeImage& image, const char* path, VersionCache* cache, VersionRecord** record) {
    if (image.NtHeaders() == nullptr) return false;
    const ResourceRoot root(image);
    if (!root.IsLoaded()) return false;
    // 4: type 16 (RT_VERSION); a version resource stored under a type name does not count.
    ResourceSubdirectory* type = root.SubdirectoryById(kResourceTypeVersion);
    if (type == nullptr) return false;
    *record = ReadVersionResources(*type, path, cache);
    ReleaseResource(type);
    return *record != nullptr;
}

}  // namespace

bool ReadModuleVersion(const char* path, VersionRecord** record, VersionCache& cache) {
    *record = nullptr;
    if (path == nullptr) return false;
    // 1: a path read before is answered without opening the file.
    if (!cache.IsEmpty()) {
        const VersionRecord* cached = cache.Find(path);
        if (cached != nullptr) {
            *record = CopyVersionRecord(*cached);
            return *record != nullptr;
        }
    }
    // 2-3: the file, its PE headers and its resource tree.
    const PeImage image(path);
    return ReadImageVersion(image, path, &cache, record);
}

bool ReadLoadedModuleVersion(const void* base, VersionRecord** record) {
    *record = nullptr;
    if (base == nullptr) return false;
    const PeImage image(base);
    return ReadImageVersion(image, nullptr, nullptr, record);
}

bool ReadModuleVersion(const char* path, VersionRecord** record) {
    return ReadModuleVersion(path, record, ProcessVersionCache());
}

}  // namespace zkexhand
