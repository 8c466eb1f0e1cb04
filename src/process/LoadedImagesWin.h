#pragma once

#include <windows.h>

#include <cstdint>

namespace zkexhand {

// A 32-bit address space has far fewer regions than this; each step passes one at least.
constexpr int kMaxAddressRegions = 1 << 20;

// Visits the base of every image mapped in this process, in rising order, walking the address
// space region by region (so neither the loader's lists, which the crash may have damaged,
// nor the process heap are touched): an image's first region holds its headers.
template <typename Visit>
void ForEachLoadedImage(Visit visit) {
    uintptr_t at = 0x10000;  // nothing is ever mapped below
    for (int step = 0; step < kMaxAddressRegions; ++step) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof(info)) == 0) return;
        const uintptr_t base = reinterpret_cast<uintptr_t>(info.BaseAddress);
        const uintptr_t next = base + info.RegionSize;
        if (info.Type == MEM_IMAGE && info.AllocationBase == info.BaseAddress)
            visit(static_cast<uint32_t>(base));
        if (next <= at) return;  // the top of the address space
        at = next;
    }
}

}  // namespace zkexhand
