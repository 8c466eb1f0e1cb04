#pragma once

#include "image/VersionCache.h"
#include "image/VersionRecord.h"

namespace zkexhand {

// The version data of the module file at path (ANSI). A path the cache holds is answered
// from it without opening the file. Otherwise the file is mapped, its resource tree walked
// to the type-16 (RT_VERSION) entry and every version resource under it parsed; the last
// record produced is the result, and each one produced goes into the cache.
// True with *record a new record that the caller releases with ReleaseVersionRecord;
// false with *record null (no file, not PE, no version resource, no memory).
bool ReadModuleVersion(const char* path, VersionRecord** record);
// The same against a given cache (tests).
bool ReadModuleVersion(const char* path, VersionRecord** record, VersionCache& cache);

// The version data of the module loaded at base, from its resources in memory (no file is
// opened or mapped, nothing cached): for when the address space has no room for a mapping.
bool ReadLoadedModuleVersion(const void* base, VersionRecord** record);

}  // namespace zkexhand
