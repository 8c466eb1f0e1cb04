#pragma once

#include <new>
#include <utility>

#include "base/CrashHeap.h"

namespace zkexhand {

// Objects that report code hands from one function to another live on the private
// crash-time heap, never on the process heap (which may be what crashed).

// A new T built from args on the crash heap; null when the heap cannot give the memory.
template <typename T, typename... Args>
T* CrashNew(Args&&... args) {
    void* memory = CrashHeapAlloc(sizeof(T));
    return memory != nullptr ? new (memory) T(std::forward<Args>(args)...) : nullptr;
}

// Destroys and frees an object from CrashNew; null is ignored.
template <typename T>
void CrashDelete(T* object) {
    if (object == nullptr) return;
    object->~T();
    CrashHeapFree(object);
}

}  // namespace zkexhand
