#include <windows.h>

#include <cstring>

#include "base/GuardedRead.h"

namespace zkexhand {

namespace {

constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// How many bytes from address on are committed with one of the wanted protections.
// Walks region by region; a 32-bit address space has a bounded number of regions,
// and each step advances past one, so the walk ends.
size_t AccessibleLength(uintptr_t address, size_t size, DWORD wanted) {
    size_t done = 0;
    while (done < size) {
        MEMORY_BASIC_INFORMATION info;
        const uintptr_t at = address + done;
        if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof(info)) == 0) break;
        if (info.State != MEM_COMMIT) break;
        if ((info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0 || (info.Protect & wanted) == 0) break;
        const uintptr_t regionEnd = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
        if (regionEnd <= at) break;  // the top of the address space wrapped
        const size_t inRegion = regionEnd - at;
        done += inRegion < size - done ? inRegion : size - done;
    }
    return done;
}

size_t ClipToAddressSpace(uintptr_t address, size_t size) {
    const uintptr_t room = UINTPTR_MAX - address;
    return size > room ? room : size;
}

}  // namespace

size_t TryReadMemory(uintptr_t address, void* buffer, size_t size) {
    if (address == 0 || buffer == nullptr) return 0;
    const size_t length = AccessibleLength(address, ClipToAddressSpace(address, size), kReadable);
    if (length != 0) std::memcpy(buffer, reinterpret_cast<const void*>(address), length);
    return length;
}

bool IsReadableMemory(uintptr_t address, size_t size) {
    if (address == 0 || ClipToAddressSpace(address, size) != size) return false;
    return AccessibleLength(address, size, kReadable) == size;
}

bool IsWritableMemory(uintptr_t address, size_t size) {
    if (address == 0 || ClipToAddressSpace(address, size) != size) return false;
    return AccessibleLength(address, size, kWritable) == size;
}

}  // namespace zkexhand
