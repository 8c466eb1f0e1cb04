#pragma once

#include <cstddef>
#include <cstdint>

namespace zkexhand {

// The memory of the crashed process as the report sees it: 32-bit addresses, every read
// checked first. The report sections take one of these instead of touching addresses, so
// the live process and a test's hand-made memory go through the same code.
class ProcessMemory {
  public:
    virtual ~ProcessMemory() = default;
    // Copies up to size bytes at address into buffer; returns how many could be read from
    // the start (0 when none).
    virtual size_t Read(uint32_t address, void* buffer, size_t size) const = 0;
    // True when all of [address, address + size) is committed, writable memory.
    virtual bool IsWritable(uint32_t address, size_t size) const = 0;
};

// This process's own memory, through the guarded reads.
const ProcessMemory& LiveProcessMemory();

// One value at address; false unless all of it could be read.
template <typename T>
bool ReadAt(const ProcessMemory& memory, uint32_t address, T* value) {
    return memory.Read(address, value, sizeof(T)) == sizeof(T);
}

}  // namespace zkexhand
