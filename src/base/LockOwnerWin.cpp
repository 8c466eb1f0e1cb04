#include "base/LockOwnerWin.h"

#include <windows.h>

#include <cstddef>

#include "base/GuardedRead.h"
#include "base/ProcessBlockWin.h"

namespace zkexhand {

namespace {

// The heap's lock, once found; 0 until then.
uintptr_t ProcessHeapLock = 0;

// How far into the heap's header the search goes, and how many pointers it follows.
constexpr size_t kHeaderSearchBytes = 0x800;

uint32_t CriticalSectionOwner(uintptr_t section) {
    RTL_CRITICAL_SECTION copy;
    if (section == 0 || TryReadMemory(section, &copy, sizeof(copy)) != sizeof(copy)) return 0;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy.OwningThread));
}

// A critical section held once by the calling thread, or released, at address.
bool IsHeldByMe(uintptr_t section) {
    RTL_CRITICAL_SECTION copy;
    if (TryReadMemory(section, &copy, sizeof(copy)) != sizeof(copy)) return false;
    return reinterpret_cast<uintptr_t>(copy.OwningThread) == GetCurrentThreadId() && copy.RecursionCount == 1;
}
bool IsFree(uintptr_t section) {
    RTL_CRITICAL_SECTION copy;
    if (TryReadMemory(section, &copy, sizeof(copy)) != sizeof(copy)) return false;
    return copy.OwningThread == nullptr && copy.RecursionCount == 0;
}

// Candidates for the lock inside the header (inline) and behind the header's pointers.
struct Candidates {
    static constexpr size_t kCapacity = 8;
    uintptr_t at[kCapacity];
    size_t count = 0;
    void Add(uintptr_t section) {
        if (count < kCapacity) at[count++] = section;
    }
};

void FindHeldSections(uintptr_t heap, Candidates* found) {
    unsigned char header[kHeaderSearchBytes];
    const size_t length = TryReadMemory(heap, header, sizeof(header));
    for (size_t offset = 0; offset + sizeof(RTL_CRITICAL_SECTION) <= length; offset += 4) {
        if (IsHeldByMe(heap + offset)) found->Add(heap + offset);
    }
    for (size_t offset = 0; offset + 4 <= length; offset += 4) {
        uint32_t pointer;
        __builtin_memcpy(&pointer, header + offset, 4);
        if (pointer % 4 == 0 && IsHeldByMe(pointer)) found->Add(pointer);
    }
}

}  // namespace

uint32_t LoaderLockOwner() {
    // PEB.LoaderLock points to the critical section.
    uint32_t lock = 0;
    if (TryReadMemory(CurrentPeb() + kPebLoaderLockOffset, &lock, sizeof(lock)) != sizeof(lock)) return 0;
    return CriticalSectionOwner(lock);
}

uint32_t PebLockOwner() {
    uint32_t lock = 0;
    if (TryReadMemory(CurrentPeb() + kPebFastPebLockOffset, &lock, sizeof(lock)) != sizeof(lock)) return 0;
    return CriticalSectionOwner(lock);
}

// Where the heap keeps its lock differs between systems and versions, so it is found by what
// it does rather than by an offset: while HeapLock holds the heap, the lock is a critical
// section owned once by this thread, in the header or behind one of its pointers, and after
// HeapUnlock it is free again. A candidate that passes both looks is the lock.
bool LearnProcessHeapLock() {
    if (ProcessHeapLock != 0) return true;
    HANDLE heap = GetProcessHeap();
    const auto heapAddress = reinterpret_cast<uintptr_t>(heap);
    Candidates held;
    if (!HeapLock(heap)) return false;
    FindHeldSections(heapAddress, &held);
    HeapUnlock(heap);
    for (size_t i = 0; i < held.count; ++i) {
        if (IsFree(held.at[i])) {
            ProcessHeapLock = held.at[i];
            return true;
        }
    }
    return false;
}

uint32_t ProcessHeapLockOwner() {
    return CriticalSectionOwner(ProcessHeapLock);
}

uint32_t OtherOwner(uint32_t owner) {
    return owner != GetCurrentThreadId() ? owner : 0;
}

}  // namespace zkexhand
