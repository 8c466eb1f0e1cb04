#include "handler/HandlerChain.h"

#include <cstring>

#include "base/GuardedRead.h"

namespace zkexhand {

bool WalkHandlerChain(uint32_t head, uint32_t stackLimit, uint32_t stackBase, uint32_t* finalAddress,
                      ChainRecord* final, uint32_t readableFrom) {
    if (stackBase <= stackLimit || stackBase - stackLimit < sizeof(ChainRecord)) return false;
    const uint32_t lastPlace = stackBase - static_cast<uint32_t>(sizeof(ChainRecord));
    uint32_t at = head;
    // Records only rise, so one look at the stack from the head up covers every one of them
    // when it is readable there, as it is but for odd cases, which are read record by record.
    // The walk runs for every fault of the process, most of them handled: each look is a
    // system call.
    bool allReadable = false;
    for (uint32_t steps = 0; steps <= (stackBase - stackLimit) / sizeof(ChainRecord); ++steps) {
        if (at < stackLimit || at > lastPlace || at % 4 != 0) return false;
        if (steps == 0) allReadable = at >= readableFrom || IsReadableMemory(at, stackBase - at);
        ChainRecord record;
        if (allReadable) {
            std::memcpy(&record, reinterpret_cast<const void*>(static_cast<uintptr_t>(at)), sizeof(record));
        } else if (TryReadMemory(at, &record, sizeof(record)) != sizeof(record)) {
            return false;
        }
        if (record.handler >= stackLimit && record.handler < stackBase) return false;
        if (record.next == kEndOfChain) {
            if (finalAddress != nullptr) *finalAddress = at;
            if (final != nullptr) *final = record;
            return true;
        }
        if (record.next <= at) return false;
        at = record.next;
    }
    return false;
}

}  // namespace zkexhand
