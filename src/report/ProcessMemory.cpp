/*
 * Implements the ProcessMemory interface over this process's own memory, widening 32-bit addresses
 * to pointer size and passing each request to the guarded helpers.
 */
#include "report/ProcessMemory.h"

#include "base/GuardedRead.h"

namespace {

class LiveMemory : public ProcessMemory {
  public:
    size_t Read(uint32_t address, void* buffer, size_t size) const override {
        return TryReadMemory(static_cast<uintptr_t>(address), buffer, size);
    }
    bool IsWritable(uint32_t address, size_t size) const override {
        return IsWritableMemory(static_cast<uintptr_t>(address), size);
    }
};

}  // namespace

const ProcessMemory& LiveProcessMemory() {
    // Built on the first call and shared by all callers; it holds no data of its own.
    static const LiveMemory memory;
    return memory;
}
