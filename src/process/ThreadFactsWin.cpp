#include "process/ThreadFactsWin.h"

#include <windows.h>
// After windows.h, which it needs.
#include <winternl.h>

#include <cstddef>
#include <cstring>

#include "base/CrashHeap.h"
#include "base/GuardedRead.h"
#include "base/LockOwnerWin.h"

namespace zkexhand {

namespace {

// Ids kept for sorting; a process with more has its further threads counted only.
constexpr uint32_t kMaxThreadIds = 1024;

// NtQueryInformationThread's ThreadBasicInformation (the toolchain's headers leave it out),
// with the platform's field names.
struct ThreadBasics {
    LONG ExitStatus;
    PVOID TebBaseAddress;
    CLIENT_ID ClientId;
    ULONG_PTR AffinityMask;
    LONG Priority;
    LONG BasePriority;
};
static_assert(sizeof(ThreadBasics) == 28, "THREAD_BASIC_INFORMATION on i386");
// The thread entries follow each process entry directly; i386 layout.
static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) == 0xB8, "SYSTEM_PROCESS_INFORMATION on i386");
static_assert(sizeof(SYSTEM_THREAD_INFORMATION) == 0x40, "SYSTEM_THREAD_INFORMATION on i386");

constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);

// The system's process list goes here: never the process heap, which may be what crashed.
// A list that does not fit gets one block of the crash-time heap of the size it asked for.
alignas(8) unsigned char ProcessList[256 * 1024];
uint32_t ThreadIds[kMaxThreadIds];

ThreadState TakenThreads[kThreadsListed];

const unsigned char* QueryProcessList(ULONG* length) {
    // Imported, not bound at the crash: a module handle and GetProcAddress wait for the loader
    // lock, which another thread may hold.
    const auto query = &NtQuerySystemInformation;
    ULONG needed = 0;
    NTSTATUS status = query(SystemProcessInformation, ProcessList, sizeof(ProcessList), &needed);
    if (status == 0) {
        *length = needed < sizeof(ProcessList) ? needed : sizeof(ProcessList);
        return ProcessList;
    }
    if (status != kStatusInfoLengthMismatch || needed == 0 || needed > (64u << 20)) return nullptr;
    const ULONG size = needed + 64 * 1024;  // threads may start meanwhile
    // A process that goes on after its report (a hang) takes the list again for the next one.
    static unsigned char* block = nullptr;
    CrashHeapFree(block);
    block = static_cast<unsigned char*>(CrashHeapAlloc(size));
    if (block == nullptr) return nullptr;
    status = query(SystemProcessInformation, block, size, &needed);
    if (status != 0) return nullptr;
    *length = needed < size ? needed : size;
    return block;
}

// The ids of this process's threads but the excluded, sorted, at most kMaxThreadIds of them;
// *total counts them all. Every entry and its thread array must lie in the list.
uint32_t CollectThreadIds(uint32_t excludedA, uint32_t excludedB, uint32_t* total) {
    *total = 0;
    ULONG length = 0;
    const unsigned char* list = QueryProcessList(&length);
    if (list == nullptr) return 0;
    const uintptr_t self = GetCurrentProcessId();
    uint32_t kept = 0;
    ULONG offset = 0;
    // Each entry is at least a process record long, which bounds the walk by the list's length.
    while (offset <= length && length - offset >= sizeof(SYSTEM_PROCESS_INFORMATION)) {
        SYSTEM_PROCESS_INFORMATION process;
        std::memcpy(&process, list + offset, sizeof(process));
        if (reinterpret_cast<uintptr_t>(process.UniqueProcessId) == self) {
            const ULONG room = (length - offset - sizeof(process)) / sizeof(SYSTEM_THREAD_INFORMATION);
            const ULONG count = process.NumberOfThreads < room ? process.NumberOfThreads : room;
            for (ULONG i = 0; i < count; ++i) {
                SYSTEM_THREAD_INFORMATION thread;
                std::memcpy(&thread, list + offset + sizeof(process) + i * sizeof(thread), sizeof(thread));
                const uint32_t id =
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(thread.ClientId.UniqueThread));
                if (id == 0 || id == excludedA || id == excludedB) continue;
                ++*total;
                if (kept == kMaxThreadIds) continue;
                // Insertion keeps the ids sorted as they come.
                uint32_t at = kept++;
                while (at > 0 && ThreadIds[at - 1] > id) {
                    ThreadIds[at] = ThreadIds[at - 1];
                    --at;
                }
                ThreadIds[at] = id;
            }
            return kept;
        }
        if (process.NextEntryOffset < sizeof(SYSTEM_PROCESS_INFORMATION)) break;
        offset += process.NextEntryOffset;
    }
    return kept;
}

// The stack bounds from the thread's TEB (its NT_TIB: StackBase, then StackLimit).
void TakeStackBounds(HANDLE handle, ThreadState& state) {
    ThreadBasics basics = {};
    const NTSTATUS status =
        NtQueryInformationThread(handle, ThreadBasicInformation, &basics, sizeof(basics), nullptr);
    if (status != 0) {
        state.stack = ThreadState::Stack::NoTeb;
        state.teb = static_cast<uint32_t>(status);
        return;
    }
    state.teb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(basics.TebBaseAddress));
    uint32_t tib[3];  // ExceptionList, StackBase, StackLimit
    if (TryReadMemory(state.teb, tib, sizeof(tib)) != sizeof(tib)) {
        state.stack = ThreadState::Stack::TebUnreadable;
        return;
    }
    state.stack = ThreadState::Stack::Known;
    state.bounds = StackBounds{tib[2], tib[1]};
}

// Opens a thread of this process by its id. Between the list and the open a listed thread can
// end and its id go to a thread of another process; the owner is read on the opened handle,
// which holds the thread and its id while it is open, and a thread of another process is closed
// untouched: nullptr then, with the last error set to the query's status, or to what opening an
// ended thread gives for a foreign one (that one of ours has ended).
HANDLE OpenOwnThread(uint32_t id, DWORD access) {
    const HANDLE handle = OpenThread(access | THREAD_QUERY_INFORMATION, FALSE, id);
    if (handle == nullptr) return nullptr;
    ThreadBasics basics = {};
    const NTSTATUS status =
        NtQueryInformationThread(handle, ThreadBasicInformation, &basics, sizeof(basics), nullptr);
    if (status == 0 && reinterpret_cast<uintptr_t>(basics.ClientId.UniqueProcess) == GetCurrentProcessId())
        return handle;
    CloseHandle(handle);
    SetLastError(status != 0 ? static_cast<DWORD>(status) : ERROR_INVALID_PARAMETER);
    return nullptr;
}

// The handles of the threads suspended, in ThreadIds' order, kept so that a report of a process
// that goes on can resume exactly those (null: not suspended).
HANDLE TakenHandles[kMaxThreadIds];
uint32_t TakenCount = 0;

// Suspends the thread, keeping its handle for ReadThread and ResumeTakenThreads.
void StopThread(uint32_t id, ThreadState* state, HANDLE* handle) {
    *state = ThreadState{};
    state->id = id;
    *handle = OpenOwnThread(id, THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT);
    if (*handle == nullptr) {
        state->error = GetLastError();  // most often a thread that has ended since the list was made
        return;
    }
    if (SuspendThread(*handle) == static_cast<DWORD>(-1)) {
        state->error = GetLastError();
        CloseHandle(*handle);
        *handle = nullptr;
    }
}

// Takes a stopped thread's registers and stack bounds.
void ReadThread(HANDLE handle, ThreadState* state) {
    if (handle == nullptr) return;
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    if (!GetThreadContext(handle, &context)) {
        state->error = GetLastError();
        return;
    }
    state->hasContext = true;
    state->eip = context.Eip;
    state->esp = context.Esp;
    state->ebp = context.Ebp;
    TakeStackBounds(handle, *state);
}

// Suspends the threads past the listed ones too, so that none runs on while the report reads.
HANDLE SuspendOnly(uint32_t id) {
    const HANDLE handle = OpenOwnThread(id, THREAD_SUSPEND_RESUME);
    if (handle == nullptr) return nullptr;
    if (SuspendThread(handle) != static_cast<DWORD>(-1)) return handle;
    CloseHandle(handle);
    return nullptr;
}

// A thread kept suspended while it holds the loader lock, the process heap's lock or the PEB's
// lock (opening a file by its path takes it) would stop every later step that needs it (module
// names, IMAGEHLP's clean-up, the process's exit) until the watchdog ends the process: that
// thread goes on. Its lines are those taken while it was stopped.
void ResumeLockOwner(uint32_t owner, const char* lock, uint32_t kept, uint32_t listed) {
    owner = OtherOwner(owner);
    if (owner == 0) return;
    for (uint32_t i = 0; i < kept; ++i) {
        if (ThreadIds[i] != owner || TakenHandles[i] == nullptr) continue;
        if (ResumeThread(TakenHandles[i]) == static_cast<DWORD>(-1)) return;
        CloseHandle(TakenHandles[i]);
        TakenHandles[i] = nullptr;
        if (i < listed && TakenThreads[i].heldLock == nullptr) TakenThreads[i].heldLock = lock;
    }
}

}  // namespace

const ThreadFacts& TakeThreadFacts(uint32_t ownThread) {
    static ThreadFacts facts;
    facts = ThreadFacts{TakenThreads, 0, 0};
    uint32_t total = 0;
    const uint32_t kept = CollectThreadIds(GetCurrentThreadId(), ownThread, &total);
    const uint32_t listed = kept < kThreadsListed ? kept : kThreadsListed;
    // First every thread stops, then the report reads: a consistent picture of the process,
    // and the sooner the last one stops the less any of them can do meanwhile (end the process,
    // unload a module, free what the report reads).
    for (uint32_t i = 0; i < listed; ++i) StopThread(ThreadIds[i], &TakenThreads[i], &TakenHandles[i]);
    for (uint32_t i = listed; i < kept; ++i) TakenHandles[i] = SuspendOnly(ThreadIds[i]);
    TakenCount = kept;
    for (uint32_t i = 0; i < listed; ++i) ReadThread(TakenHandles[i], &TakenThreads[i]);
    ResumeLockOwner(LoaderLockOwner(), "loader lock", kept, listed);
    ResumeLockOwner(ProcessHeapLockOwner(), "process heap's lock", kept, listed);
    ResumeLockOwner(PebLockOwner(), "PEB's lock", kept, listed);
    facts.listed = listed;
    facts.total = total;
    return facts;
}

void ResumeTakenThreads() {
    for (uint32_t i = 0; i < TakenCount; ++i) {
        if (TakenHandles[i] == nullptr) continue;
        ResumeThread(TakenHandles[i]);
        CloseHandle(TakenHandles[i]);
        TakenHandles[i] = nullptr;
    }
    TakenCount = 0;
}

// The TEB's Win32ThreadInfo, which the toolchain's header leaves among its reserved words: after
// ProcessEnvironmentBlock come LastErrorValue, CountOfOwnedCriticalSections, CsrClientThread.
constexpr size_t kWin32ThreadInfoOffset = offsetof(TEB, Reserved2) + 3 * sizeof(PVOID);
static_assert(offsetof(TEB, ProcessEnvironmentBlock) == 0x30 && kWin32ThreadInfoOffset == 0x40,
              "TEB on i386");

bool ThreadUsesWindows(HANDLE thread) {
    ThreadBasics basics = {};
    if (NtQueryInformationThread(thread, ThreadBasicInformation, &basics, sizeof(basics), nullptr) != 0)
        return true;
    uint32_t info = 0;
    const uint32_t teb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(basics.TebBaseAddress));
    if (TryReadMemory(teb + kWin32ThreadInfoOffset, &info, sizeof(info)) != sizeof(info)) return true;
    return info != 0;
}

bool TakeThreadContext(HANDLE thread, CONTEXT* context, StackBounds* bounds) {
    *context = CONTEXT{};
    context->ContextFlags = CONTEXT_FULL;
    if (!GetThreadContext(thread, context)) return false;
    ThreadState state = {};
    TakeStackBounds(thread, state);
    *bounds = state.stack == ThreadState::Stack::Known ? state.bounds : StackBounds{0, 0};
    return true;
}

}  // namespace zkexhand
