#include "process/ProcessMemory.h"

#include "base/GuardedRead.h"

namespace zkexhand {

namespace {

class LiveMemory : public ProcessMemory {
  public:
    constexpr LiveMemory() = default;
    size_t Read(uint32_t address, void* buffer, size_t size) const override {
        return TryReadMemory(static_cast<uintptr_t>(address), buffer, size);
    }
    bool IsWritable(uint32_t address, size_t size) const override {
        return IsWritableMemory(static_cast<uintptr_t>(address), size);
    }
};

// Constant-initialised at load, so that its first use (during a crash) takes no
// initialisation guard and registers nothing.
const LiveMemory CurrentProcessMemory;

}  // namespace

const ProcessMemory& LiveProcessMemory() {
    return CurrentProcessMemory;
}

}  // namespace zkexhand
