#include "handler/HandlerChain.h"

#include "base/GuardedRead.h"

namespace zkexhand {

bool WalkHandlerChain(uint32_t head, uint32_t stackLimit, uint32_t stackBase, uint32_t* finalAddress,
                      ChainRecord* final) {
    if (stackBase <= stackLimit || stackBase - stackLimit < sizeof(ChainRecord)) return false;
    const uint32_t lastPlace = stackBase - static_cast<uint32_t>(sizeof(ChainRecord));
    uint32_t at = head;
    for (uint32_t steps = 0; steps <= (stackBase - stackLimit) / sizeof(ChainRecord); ++steps) {
        if (at < stackLimit || at > lastPlace || at % 4 != 0) return false;
        ChainRecord record;
        if (TryReadMemory(at, &record, sizeof(record)) != sizeof(record)) return false;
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
