#pragma once

#include <windows.h>

namespace zkexhand {

// Puts another heap in the process heap's place (PEB.ProcessHeap) while the object lives:
// what the system allocates "from the process heap" in that time comes from the replacement.
// The process heap is held locked meanwhile, so a thread that already chose it waits; a
// thread that reads the process heap's handle inside the window gets the replacement, so
// the window is kept to a call or two made while the process is sound (installation).
// Nothing happens when replacement is null.
class ProcessHeapSwap {
  public:
    explicit ProcessHeapSwap(HANDLE replacement);
    ~ProcessHeapSwap();
    ProcessHeapSwap(const ProcessHeapSwap&) = delete;
    ProcessHeapSwap& operator=(const ProcessHeapSwap&) = delete;

  private:
    HANDLE saved_ = nullptr;
};

}  // namespace zkexhand
