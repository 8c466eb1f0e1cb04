// Native build: the same contract over Linux's process_vm_readv, which reports how much
// of a range it could copy instead of faulting.
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/GuardedRead.h"

namespace zkexhand {

size_t TryReadMemory(uintptr_t address, void* buffer, size_t size) {
    if (address == 0 || buffer == nullptr || size == 0) return 0;
    const uintptr_t room = UINTPTR_MAX - address;
    if (size > room) size = room;
    size_t done = 0;
    // process_vm_readv stops at the first unreadable page; retrying after a partial
    // read would only fail again, so one call per page run is enough.
    while (done < size) {
        iovec local{static_cast<char*>(buffer) + done, size - done};
        iovec remote{reinterpret_cast<void*>(address + done), size - done};
        const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

bool IsReadableMemory(uintptr_t address, size_t size) {
    if (size == 0) return address != 0;
    static char scratch[4096];
    size_t done = 0;
    while (done < size) {
        const size_t chunk = size - done < sizeof(scratch) ? size - done : sizeof(scratch);
        if (TryReadMemory(address + done, scratch, chunk) != chunk) return false;
        done += chunk;
    }
    return true;
}

bool IsWritableMemory(uintptr_t address, size_t size) {
    if (address == 0 || size > UINTPTR_MAX - address) return false;
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return false;
    uintptr_t covered = address;
    const uintptr_t end = address + size;
    char line[512];
    bool progress = true;
    // Regions come in address order, so one pass covers the range or finds the gap.
    while (covered < end && progress && std::fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long start = 0, stop = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &start, &stop, perms) != 3) continue;
        if (stop <= covered) continue;
        if (start > covered || perms[1] != 'w')
            progress = false;
        else
            covered = stop;
    }
    std::fclose(maps);
    return covered >= end;
}

}  // namespace zkexhand
