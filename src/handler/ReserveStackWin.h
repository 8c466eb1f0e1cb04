#pragma once

#include <cstdint>

namespace zkexhand {

// Runs fn(argument) on a stack that this library owns, and comes back to the caller's stack.
// A crash can arrive with almost no stack left (about 2.3 KB after a stack overflow under
// Wine), far less than a report needs. While fn runs, the thread's stack bounds in its
// thread information block describe the reserve, so that an exception raised there is still
// dispatched normally, and the exception-registration chain holds only a final record at the
// reserve's top (with the crashed thread's final handler, else the one RememberFinalHandler
// found), so that no handler of the crashed stack runs; all three are put back afterwards.
// Not re-entrant: one thread at a time, which the crash entry's admission guarantees.
void RunOnReserveStack(void (*fn)(void*), void* argument);

// The calling thread's stack as its thread information block describes it: the lowest
// committed address and one past the highest.
void CurrentStackBounds(void** limit, void** base);

// The head of the calling thread's exception-registration chain (fs:[0]).
uint32_t CurrentChainHead();

// At installation: keeps the final handler of the calling thread's chain, for a crash on a
// thread whose own chain is broken.
void RememberFinalHandler();

// At installation: whether this processor and system have SSE's control register, for
// ClearFloatingPointState.
void LearnFloatingPointUnit();

// The x87 unit initialised (pending exceptions cleared, control word 0x037F, every register
// empty) and, with SSE, MXCSR at its default 0x1F80 (every exception masked). A fault the x87
// unit took unmasked stays pending until its next floating-point instruction, which would raise
// it again inside the report; an unmasked MXCSR would fault at the report's first division by
// zero. The state at the fault is the context's, which this does not touch.
void ClearFloatingPointState();

}  // namespace zkexhand
