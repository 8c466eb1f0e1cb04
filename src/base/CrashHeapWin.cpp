#include <windows.h>

#include "base/CrashHeap.h"

namespace {
HANDLE g_heap = nullptr;
// Reserved and committed up front, so the first allocations during a crash need no new pages.
constexpr SIZE_T kInitialSize = 256 * 1024;
}  // namespace

bool CrashHeapCreate() {
    if (g_heap == nullptr) g_heap = HeapCreate(0, kInitialSize, 0);
    return g_heap != nullptr;
}

void* CrashHeapAlloc(size_t size) {
    if (g_heap == nullptr) return nullptr;
    return HeapAlloc(g_heap, HEAP_ZERO_MEMORY, size == 0 ? 1 : size);
}

void CrashHeapFree(void* block) {
    if (g_heap != nullptr && block != nullptr) HeapFree(g_heap, 0, block);
}

void* CrashHeapHandle() {
    return g_heap;
}
