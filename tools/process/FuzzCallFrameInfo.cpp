// libFuzzer target: any bytes as an .eh_frame section, the first four of them saying at which
// code address to look and the next 64 standing for the stack. Checks the reader's contract: it
// returns (no fault, no hang) and a step it takes rises the stack within its bounds to a return
// address that is not 0.

#include <cstdint>
#include <cstring>

#include "FuzzCheck.h"
#include "process/CallFrameInfo.h"

using namespace zkexhand;

namespace {

constexpr uint32_t kTable = 0x00405000;
constexpr uint32_t kStack = 0x0012FF00;
constexpr uint32_t kStackBytes = 64;

// The section at kTable and the stack at kStack; nothing else is mapped.
class InputMemory : public ProcessMemory {
  public:
    InputMemory(const uint8_t* table, size_t tableSize, const uint8_t* stack)
        : table_(table), tableSize_(tableSize), stack_(stack) {}
    size_t Read(uint32_t address, void* buffer, size_t size) const override {
        return Copy(address, buffer, size, kTable, table_, tableSize_) +
               Copy(address, buffer, size, kStack, stack_, kStackBytes);
    }
    bool IsWritable(uint32_t, size_t) const override { return false; }

  private:
    static size_t Copy(uint32_t address, void* buffer, size_t size, uint32_t base, const uint8_t* bytes,
                       size_t count) {
        if (address < base || address - base >= count) return 0;
        const size_t offset = address - base;
        const size_t n = size < count - offset ? size : count - offset;
        std::memcpy(buffer, bytes + offset, n);
        return n;
    }
    const uint8_t* table_;
    size_t tableSize_;
    const uint8_t* stack_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 + kStackBytes) return 0;
    uint32_t pc = 0;
    std::memcpy(&pc, data, 4);
    const uint8_t* stack = data + 4;
    const uint8_t* table = stack + kStackBytes;
    const size_t tableSize = size - 4 - kStackBytes;
    const InputMemory memory(table, tableSize, stack);
    const CfiSection section{kTable, static_cast<uint32_t>(tableSize)};

    CfiRow row;
    FindCallFrameRow(memory, section, pc, &row);
    CfiRegisters callee{};
    for (uint32_t r = 0; r < kCfiRegisterCount; ++r) callee.Set(r, kStack + 4 * r);
    callee.Set(kCfiEip, pc);
    callee.Set(kCfiEsp, kStack);
    const StackBounds bounds{kStack, kStack + kStackBytes};
    CfiRegisters caller{};
    if (UnwindByCallFrameInfo(memory, section, bounds, callee, (size & 1) != 0, &caller)) {
        const uint32_t cfa = caller.value[kCfiEsp];
        Check(cfa > kStack && cfa <= bounds.base && cfa - 4 >= bounds.limit);
        Check(caller.value[kCfiEip] != 0);
    }
    CfiSection found{};
    FindCallFrameSection(memory, kTable, &found);
    return 0;
}
