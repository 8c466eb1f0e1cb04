#pragma once

#include <cstdint>

namespace zkexhand {

// The process environment block, and the offsets on i386 of the fields of it that the report
// reads and the toolchain's headers leave unnamed.
constexpr uintptr_t kPebProcessHeapOffset = 0x18;
constexpr uintptr_t kPebLoaderLockOffset = 0xA0;
constexpr uintptr_t kPebFastPebLockOffset = 0x1C;

// This process's environment block, from the thread information block at fs:[0x30].
inline uintptr_t CurrentPeb() {
    uintptr_t peb;
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    return peb;
}

}  // namespace zkexhand
