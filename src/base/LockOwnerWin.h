#pragma once

#include <cstdint>

namespace zkexhand {

// Who holds the two locks that nearly every system call a report makes may wait for, read
// without waiting and through guarded reads: a step that would wait on a lock another thread
// holds can be left out instead of hanging the report.

// The thread that holds the loader lock (the critical section PEB.LoaderLock points to);
// 0 when none does or the lock cannot be read.
uint32_t LoaderLockOwner();

// The thread that holds the PEB's lock (PEB.FastPebLock), which path conversions and the
// environment take; 0 as for LoaderLockOwner.
uint32_t PebLockOwner();

// At installation, while the process is sound: finds the process heap's lock (see the .cpp).
// False when it cannot be found; ProcessHeapLockOwner then always says 0.
bool LearnProcessHeapLock();

// The thread that holds the process heap's lock, as LoaderLockOwner does; 0 also when
// LearnProcessHeapLock found no lock. After the heap's header was overwritten this is
// whatever the owner field now holds, which is as good a reason not to wait.
uint32_t ProcessHeapLockOwner();

// The owner when it is a thread other than the calling one, else 0.
uint32_t OtherOwner(uint32_t owner);

}  // namespace zkexhand
