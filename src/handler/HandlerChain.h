#pragma once

#include <cstdint>

namespace zkexhand {

// The thread's chain of exception-registration records (fs:[0]), read the way the system's
// exception-chain validation reads it before it calls any handler of it. A chain it refuses
// gets no handler called at all, so neither the frames' own handlers nor the top-level filter
// (which the thread's final record calls) ever run.

// One exception-registration record as the dispatcher reads it.
struct ChainRecord {
    uint32_t next;
    uint32_t handler;
};
// The next field of the final record.
constexpr uint32_t kEndOfChain = 0xFFFFFFFF;

// Walks the chain from head through guarded reads: every record lies inside
// [stackLimit, stackBase), is 4-aligned and readable, has a handler outside the stack, and
// lies above the one before it, until a record whose next is kEndOfChain. True when the chain
// is sound; final (may be null) then gets the address and contents of that last record.
// Each step moves up by a record's size at least, so the walk ends within the stack's size.
// [readableFrom, stackBase) is what the caller already knows readable, so that a head inside it
// costs no look at the memory's state; by default nothing is known.
bool WalkHandlerChain(uint32_t head, uint32_t stackLimit, uint32_t stackBase, uint32_t* finalAddress,
                      ChainRecord* final, uint32_t readableFrom = 0xFFFFFFFF);

}  // namespace zkexhand
