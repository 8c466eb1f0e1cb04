#pragma once

#include <cstdint>

#include "base/PathCapacity.h"
#include "image/VersionRecord.h"

namespace zkexhand {

// Version records by module path, ordered by ComparePathNoCase: a binary search tree that
// is never rebalanced. Nodes and their records live on the crash-time heap. The
// process-wide cache is never emptied; it is reached only from the one crash report a
// process writes, so it takes no lock.
class VersionCache {
  public:
    // The record held for path, or null. A path longer than 259 characters is never held.
    const VersionRecord* Find(const char* path) const;
    // Holds a copy of record for path. A path already held keeps its node and takes the new
    // record (the later one wins, as it does for the reader). False, and nothing held, for
    // a null or too long path or when memory runs out.
    bool Insert(const char* path, const VersionRecord& record);
    bool IsEmpty() const { return root_ == nullptr; }

    // Frees every node. Only for caches made by tests and tools.
    void ReleaseAll();

  private:
    struct Node;
    Node* root_ = nullptr;
};

// The cache that ReadModuleVersion keeps for the life of the process.
VersionCache& ProcessVersionCache();

}  // namespace zkexhand
