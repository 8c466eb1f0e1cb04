#include <windows.h>

#include "base/CrashHeap.h"

namespace zkexhand {

namespace {
HANDLE PrivateHeap = nullptr;
// Reserved and committed up front, so the first allocations during a crash need no new pages.
constexpr SIZE_T kInitialSize = 256 * 1024;
}  // namespace

bool CrashHeapCreate() {
    if (PrivateHeap == nullptr) PrivateHeap = HeapCreate(0, kInitialSize, 0);
    return PrivateHeap != nullptr;
}

void* CrashHeapAlloc(size_t size) {
    if (PrivateHeap == nullptr) return nullptr;
    return HeapAlloc(PrivateHeap, HEAP_ZERO_MEMORY, size == 0 ? 1 : size);
}

void CrashHeapFree(void* block) {
    if (PrivateHeap != nullptr && block != nullptr) HeapFree(PrivateHeap, 0, block);
}

void* CrashHeapHandle() {
    return PrivateHeap;
}

}  // namespace zkexhand
