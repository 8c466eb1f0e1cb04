#include "image/VersionCache.h"

#include <cstring>

#include "base/CrashNew.h"
#include "base/PathCompare.h"

namespace zkexhand {

struct VersionCache::Node {
    Node* Left = nullptr;
    Node* Right = nullptr;
    char Path[kPathCapacity] = {};
    VersionRecord Record;
};

namespace {

// True when path has at most 259 characters. A longer path is never held: cutting it to
// fit would let two different files share one entry.
bool FitsCache(const char* path) {
    if (path == nullptr) return false;
    for (uint32_t i = 0; i < kPathCapacity; ++i) {
        if (path[i] == '\0') return true;
    }
    return false;
}

}  // namespace

// Both walks go down one level a step, so they end within the tree's height.
const VersionRecord* VersionCache::Find(const char* path) const {
    if (!FitsCache(path)) return nullptr;
    for (const Node* node = root_; node != nullptr;) {
        const int order = ComparePathNoCase(path, node->Path);
        if (order == 0) return &node->Record;
        node = order < 0 ? node->Left : node->Right;
    }
    return nullptr;
}

bool VersionCache::Insert(const char* path, const VersionRecord& record) {
    if (!FitsCache(path)) return false;
    Node** link = &root_;
    while (*link != nullptr) {
        const int order = ComparePathNoCase(path, (*link)->Path);
        if (order == 0) {
            (*link)->Record = record;  // a second resource of the same file: the later record stays
            return true;
        }
        link = order < 0 ? &(*link)->Left : &(*link)->Right;
    }
    Node* node = CrashNew<Node>();
    if (node == nullptr) return false;
    std::strcpy(node->Path, path);  // FitsCache bounded it to the array
    node->Record = record;
    *link = node;
    return true;
}

void VersionCache::ReleaseAll() {
    // Frees by unlinking the left spine onto the right, so no recursion or stack is needed.
    Node* node = root_;
    while (node != nullptr) {
        if (node->Left != nullptr) {
            Node* left = node->Left;
            node->Left = left->Right;
            left->Right = node;
            node = left;
        } else {
            Node* next = node->Right;
            CrashDelete(node);
            node = next;
        }
    }
    root_ = nullptr;
}

VersionCache& ProcessVersionCache() {
    // Constant-initialised and never destroyed: it outlives every report.
    static VersionCache cache;
    return cache;
}

}  // namespace zkexhand
