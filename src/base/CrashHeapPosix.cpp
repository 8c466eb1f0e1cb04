// Native build: the platform-free code and its tests run under the sanitizers, which
// watch the C allocator; that is all this stand-in has to serve.
#include <cstdlib>

#include "base/CrashHeap.h"

namespace zkexhand {

bool CrashHeapCreate() {
    return true;
}
void* CrashHeapAlloc(size_t size) {
    return std::calloc(1, size == 0 ? 1 : size);
}
void CrashHeapFree(void* block) {
    std::free(block);
}
void* CrashHeapHandle() {
    return nullptr;
}

}  // namespace zkexhand
