/*
 * Locks the current process heap before exchanging the handle in the PEB, and puts that handle
 * back before unlocking, so the old heap stays locked for as long as the slot holds the
 * replacement.
 */
#include "base/ProcessHeapSwapWin.h"

#include <cstdint>

#include "base/ProcessBlockWin.h"

namespace zkexhand {

namespace {
HANDLE* ProcessHeapSlot() {
    return reinterpret_cast<HANDLE*>(CurrentPeb() + kPebProcessHeapOffset);
}
}  // namespace

ProcessHeapSwap::ProcessHeapSwap(HANDLE replacement) {
    if (replacement == nullptr) return;
    saved_ = *ProcessHeapSlot();
    HeapLock(saved_);
    InterlockedExchangePointer(ProcessHeapSlot(), replacement);
}

ProcessHeapSwap::~ProcessHeapSwap() {
    if (saved_ == nullptr) return;
    InterlockedExchangePointer(ProcessHeapSlot(), saved_);
    HeapUnlock(saved_);
}

}  // namespace zkexhand
