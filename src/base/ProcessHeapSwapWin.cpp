#include "base/ProcessHeapSwapWin.h"

#include <cstdint>

namespace {
// PEB.ProcessHeap, at 0x18 on i386.
HANDLE* ProcessHeapSlot() {
    char* peb;
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    return reinterpret_cast<HANDLE*>(peb + 0x18);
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
