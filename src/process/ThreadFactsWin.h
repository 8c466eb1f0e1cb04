#pragma once

#include <windows.h>

#include <cstdint>

#include "process/StackBounds.h"

namespace zkexhand {

// The other threads of the process, stopped for the report: their ids, registers and stack
// bounds, taken before anything is written. A crash never resumes them (the process ends); a
// report of a process that goes on (a hang) does, once it is written.

constexpr uint32_t kThreadsListed = 64;

// One thread as it was taken, before anything is written.
struct ThreadState {
    uint32_t id;
    bool hasContext;
    uint32_t error;  // without a context: why
    uint32_t eip, esp, ebp;
    const char* heldLock;  // the lock it held, for which it was let go on; null for none
    enum class Stack { Known, NoTeb, TebUnreadable } stack;
    uint32_t teb;  // NoTeb: the status; TebUnreadable: the address
    StackBounds bounds;
};

struct ThreadFacts {
    const ThreadState* threads;  // in thread-id order
    uint32_t listed;             // entries of threads
    uint32_t total;              // the other threads met, listed or not
};

// Suspends every other thread of the process but ownThread (the reporter's own, 0 for none),
// and takes the registers and stack bounds of the first kThreadsListed by id; the holder of
// the loader lock, of the process heap's lock or of the PEB's lock goes on after its registers
// were taken. The facts live in static storage until the next call: one report at a time.
const ThreadFacts& TakeThreadFacts(uint32_t ownThread);

// Resumes the threads that the last TakeThreadFacts left suspended, each once.
void ResumeTakenThreads();

// A thread the caller has suspended: its whole register set and its stack bounds (both 0 when
// its TEB does not give them). False when its registers cannot be had.
bool TakeThreadContext(HANDLE thread, CONTEXT* context, StackBounds* bounds);

// Whether the thread has become a window thread (the system made its window state at its first
// window call; a thread without it owns no window). Read from its TEB, with no window call and
// no lock. True when the TEB cannot be read: the caller then asks the window calls.
bool ThreadUsesWindows(HANDLE thread);

}  // namespace zkexhand
