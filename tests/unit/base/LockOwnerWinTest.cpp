/*
 * Checks that the owners of the loader lock and of the process heap's lock are reported as thread
 * ids, with 0 for a free lock. A Holder thread takes the lock under test and keeps it between
 * Start and Stop, while the test thread asks who owns it. OtherOwner turns the asking thread's own
 * id into 0.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "base/LockOwnerWin.h"

using namespace zkexhand;

namespace {

// A thread that takes a lock, says so, and keeps it until told to let go.
struct Holder {
    void (*take)();
    void (*release)();
    HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE letGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = nullptr;

    static DWORD WINAPI Run(void* self) {
        auto* holder = static_cast<Holder*>(self);
        holder->take();
        SetEvent(holder->taken);
        // The wait ends after 10 seconds in any case, so the lock is given back even if Stop is
        // not reached. Until then, whatever needs the held lock has to wait, for instance a
        // process heap allocation on the test thread.
        WaitForSingleObject(holder->letGo, 10000);
        holder->release();
        return 0;
    }
    void Start() {
        thread = CreateThread(nullptr, 0, Run, this, 0, &id);
        // Returns once the lock is held, so a query made after Start cannot run ahead of the
        // thread.
        ASSERT_EQ(WaitForSingleObject(taken, 10000), WAIT_OBJECT_0);
    }
    void Stop() {
        SetEvent(letGo);
        // Waiting for the thread's end ensures that release has run before the test expects owner
        // 0.
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
    }
};

using LoaderLockFn = LONG NTAPI(ULONG, ULONG*, ULONG_PTR*);
using LoaderUnlockFn = LONG NTAPI(ULONG, ULONG_PTR);
// Filled in when the loader lock is taken and handed back on release; both happen on the Holder's
// thread.
ULONG_PTR g_cookie = 0;

void TakeLoaderLock() {
    auto* lock = reinterpret_cast<LoaderLockFn*>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrLockLoaderLock")));
    lock(0, nullptr, &g_cookie);
}
void ReleaseLoaderLock() {
    auto* unlock = reinterpret_cast<LoaderUnlockFn*>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrUnlockLoaderLock")));
    unlock(0, g_cookie);
}

}  // namespace

TEST(LockOwner, TellsWhichOtherThreadHoldsTheLoaderLock) {
    EXPECT_EQ(LoaderLockOwner(), 0u);
    Holder holder{TakeLoaderLock, ReleaseLoaderLock};
    holder.Start();
    EXPECT_EQ(LoaderLockOwner(), holder.id);
    EXPECT_EQ(OtherOwner(LoaderLockOwner()), holder.id);
    holder.Stop();
    EXPECT_EQ(LoaderLockOwner(), 0u);
}

TEST(LockOwner, FindsTheProcessHeapsLockAndTellsItsHolder) {
    ASSERT_TRUE(LearnProcessHeapLock()) << "the heap's lock was not found";
    EXPECT_EQ(ProcessHeapLockOwner(), 0u);
    Holder holder{[] { HeapLock(GetProcessHeap()); }, [] { HeapUnlock(GetProcessHeap()); }};
    holder.Start();
    EXPECT_EQ(ProcessHeapLockOwner(), holder.id);
    holder.Stop();
    EXPECT_EQ(ProcessHeapLockOwner(), 0u);
    // Held by the asking thread itself: nobody else's.
    HeapLock(GetProcessHeap());
    EXPECT_EQ(ProcessHeapLockOwner(), GetCurrentThreadId());
    EXPECT_EQ(OtherOwner(ProcessHeapLockOwner()), 0u);
    HeapUnlock(GetProcessHeap());
}
