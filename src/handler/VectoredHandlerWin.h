#pragma once

#include <windows.h>

#include <cstdint>

namespace zkexhand {

// The exceptions that never reach the top-level filter, taken at first chance:
// - any exception on a thread whose frame-handler chain is broken (a record unreadable,
//   outside the stack, out of order, or no final record): the system then calls no frame
//   handler, so the thread's final one never calls the filter;
// - STATUS_HEAP_CORRUPTION, which the heap raises on a damaged block, and which a frame
//   handler could otherwise swallow while the heap stays damaged.
// Both go down the crash entry's road. Every other exception is left to the frame handlers,
// and so is every exception of the thread that is writing the report (its sections' guards
// take them).

// Whether the handler looks any further at an exception with this code. A broken chain comes
// of a damaged stack, and what then reaches the dispatcher is a fault the processor or the
// system raises: a status of warning or error severity without the customer bit. Exceptions
// an application raises itself (the customer bit: C++ throws, E06D7363, and every code of
// its own), and informational ones (thread names, debug output), are left alone unread; a
// broken chain under one of them goes unreported, the price of not walking the chain for
// every throw.
bool MayNeedVectoredReport(uint32_t code);

// Registers the handler, last in the process's list, at the first installation; later ones
// only count. Nothing is allocated at crash time: the list node is made here, in the
// report's own heap (the process heap's place is lent to it for the call), so that damage to
// the process heap cannot break the dispatch of every exception through a broken node.
void InstallVectoredHandler();

// The last removal takes the handler out of the list again.
void RemoveVectoredHandler();

}  // namespace zkexhand
