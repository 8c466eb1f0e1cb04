#pragma once

#include <cstdint>
#include <type_traits>

namespace zkexhand {

// What ended a guarded call early.
struct GuardedFault {
    uint32_t code = 0;
    uint32_t address = 0;
};

// Runs fn(argument) under an exception-registration record of its own, pushed on the thread's
// handler chain. An exception that nothing inside fn handles ends fn there: the frames between
// the raise and the record are unwound (their own unwind handlers run), the chain, the stack
// pointer and the callee-saved registers are put back as they were at the call, and the call
// returns false with the exception's code and address in fault. Exceptions that code inside fn
// raises and handles itself (system libraries do, on purpose) never reach the record.
// True when fn returned normally; fault is then left as it was.
//
// Nothing of what fn was doing is finished after a cut: its destructors do not run and a lock
// it held stays held, so fn must not own anything the caller needs afterwards. The record must
// lie inside the thread's stack bounds, which holds for the reserve stack too, since that
// switch sets them.
bool RunGuarded(void (*fn)(void*), void* argument, GuardedFault* fault);

// The same for any callable without arguments, usually a lambda over the caller's locals.
template <typename Callable>
bool RunGuarded(Callable&& callable, GuardedFault* fault) {
    using Target = std::remove_reference_t<Callable>;
    return RunGuarded([](void* c) { (*static_cast<Target*>(c))(); }, &callable, fault);
}

}  // namespace zkexhand
