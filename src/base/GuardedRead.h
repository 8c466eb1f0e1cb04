#pragma once

#include <cstddef>
#include <cstdint>

namespace zkexhand {

// The only way report code looks at memory it does not own. Each call asks the system
// which pages are there and readable before it touches them, so an unmapped address,
// a PAGE_NOACCESS page or a guard page (a thread's stack has one) never faults.

// Reads up to size bytes at address; returns how many could be read from the start
// (0 when none). The range stops at the end of the address space.
size_t TryReadMemory(uintptr_t address, void* buffer, size_t size);

// True when every byte of [address, address + size) can be read.
bool IsReadableMemory(uintptr_t address, size_t size);

// True when every byte of [address, address + size) is committed, writable memory.
bool IsWritableMemory(uintptr_t address, size_t size);

}  // namespace zkexhand
