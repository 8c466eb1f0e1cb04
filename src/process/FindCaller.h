#pragma once

#include <cstddef>
#include <cstdint>

#include "process/CodeMap.h"
#include "process/ProcessMemory.h"
#include "process/ReturnAddress.h"
#include "process/StackBounds.h"

namespace zkexhand {

// Finding, from a handler that a C runtime called (the abort signal's), the code that called
// into the runtime: the place a report made from that handler stands for.

// Where a caller outside some modules returns to.
struct CallerReturn {
    uint32_t stackAddress;  // the slot that holds the return address
    uint32_t value;         // the return address
    uint32_t callerFrame;   // the caller's frame pointer as the chain gives it, or 0
};

// A short list of addresses: image bases, or functions' entry points.
struct EntryPoints {
    static constexpr size_t kMax = 16;
    uint32_t addresses[kMax];
    size_t count;
};

// The code that called one of the entry points (a C runtime's abort or raise), for a context
// captured in a handler that they called: along the saved frame pointers from ebp, the first
// frame whose return address leaves the excluded modules (this library, the C runtimes);
// where that return address was not made by a call to an entry point, a function on the way
// kept no frame pointer, and the caller is the first return address below that frame whose
// call can reach an entry point. Without frame pointers, the first such word from esp up (at
// most kScanBytes). False when there is none.
bool FindCaller(const ProcessMemory& memory, const CodeMap& code, uint32_t esp, uint32_t ebp,
                const StackBounds& stack, const EntryPoints& excluded, const EntryPoints& entries,
                CallerReturn* found);

// What the call that ends at a return address calls.
enum class CallTarget {
    Known,       // a direct call, a call to a jump through an import slot, or a call through a slot
    Unreadable,  // one of those, but its slot cannot be read
    Unknown,     // through a register or a computed address, or the call cannot be read
};
CallTarget FindCallTarget(const ProcessMemory& memory, uint32_t value, uint32_t* target);

}  // namespace zkexhand
