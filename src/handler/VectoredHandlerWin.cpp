#include "handler/VectoredHandlerWin.h"

#include <cstdint>

#include "base/CrashHeap.h"
#include "base/GuardedRead.h"
#include "base/ProcessHeapSwapWin.h"
#include "handler/EnterCrashWin.h"
#include "handler/HandlerChain.h"
#include "handler/HandlerState.h"
#include "handler/ReserveStackWin.h"

namespace zkexhand {

namespace {

constexpr DWORD kStatusHeapCorruption = 0xC0000374;

void* VectoredRegistration = nullptr;
unsigned Installations = 0;

// Per thread, the lowest address of its stack already seen readable up to the stack's base,
// and that base: the stack does not shrink under a live thread, so a fault whose chain head lies
// in that part needs no look at the memory's state, which is a system call for every handled
// fault. Two slots of the thread block's own 64 (TlsSetValue of a later one takes from the
// process heap); without them every walk looks. Kept for the process's life: a handler still
// running on another thread at removal may read them.
DWORD ReadableFromSlot = TLS_OUT_OF_INDEXES, ReadableBaseSlot = TLS_OUT_OF_INDEXES;

uint32_t SlotValue(DWORD slot) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(TlsGetValue(slot)));
}

uint32_t RememberedReadableFrom(uint32_t limit, uint32_t base) {
    if (ReadableBaseSlot == TLS_OUT_OF_INDEXES) return base;
    // TlsGetValue clears the last error, which the application's own handler may still read.
    const DWORD lastError = GetLastError();
    const uint32_t from = SlotValue(ReadableFromSlot), rememberedBase = SlotValue(ReadableBaseSlot);
    SetLastError(lastError);
    // Another stack (a fiber's, before a switch; bounds the host overwrote) starts again.
    return rememberedBase == base && from >= limit && from < base ? from : base;
}

void RememberReadableFrom(uint32_t from, uint32_t base) {
    if (ReadableBaseSlot == TLS_OUT_OF_INDEXES) return;
    const DWORD lastError = GetLastError();
    TlsSetValue(ReadableFromSlot, reinterpret_cast<void*>(static_cast<uintptr_t>(from)));
    TlsSetValue(ReadableBaseSlot, reinterpret_cast<void*>(static_cast<uintptr_t>(base)));
    SetLastError(lastError);
}

DWORD ThreadBlockSlot() {
    const DWORD slot = TlsAlloc();
    if (slot == TLS_OUT_OF_INDEXES || slot < TLS_MINIMUM_AVAILABLE) return slot;
    TlsFree(slot);
    return TLS_OUT_OF_INDEXES;
}

bool CurrentChainIsSound() {
    void *limitPointer = nullptr, *basePointer = nullptr;
    CurrentStackBounds(&limitPointer, &basePointer);
    const uint32_t limit = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(limitPointer));
    const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(basePointer));
    const uint32_t head = CurrentChainHead();
    uint32_t readableFrom = RememberedReadableFrom(limit, base);
    if (head < readableFrom && head >= limit && head < base && IsReadableMemory(head, base - head)) {
        readableFrom = head;
        RememberReadableFrom(head, base);
    }
    return WalkHandlerChain(head, limit, base, nullptr, nullptr, readableFrom);
}

LONG CALLBACK TakeWhatNoFrameHandlerWill(EXCEPTION_POINTERS* pointers) {
    // Every exception of the process passes here, most of them handled (a C++ throw of a
    // Microsoft-built host is one): the code alone turns them away before anything is read.
    const DWORD code = pointers->ExceptionRecord->ExceptionCode;
    if (!MayNeedVectoredReport(code)) return EXCEPTION_CONTINUE_SEARCH;
    if (ReportingThread != 0 && ReportingThread == GetCurrentThreadId()) return EXCEPTION_CONTINUE_SEARCH;
    if (code == kStatusHeapCorruption || !CurrentChainIsSound()) EnterCrash(pointers, false);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

bool MayNeedVectoredReport(uint32_t code) {
    constexpr uint32_t kSeverity = 0xC0000000, kCustomer = 0x20000000, kWarning = 0x80000000;
    return (code & kCustomer) == 0 && (code & kSeverity) >= kWarning;
}

void InstallVectoredHandler() {
    if (Installations++ > 0) return;
    if (ReadableBaseSlot == TLS_OUT_OF_INDEXES) {
        ReadableFromSlot = ThreadBlockSlot();
        if (ReadableFromSlot != TLS_OUT_OF_INDEXES) ReadableBaseSlot = ThreadBlockSlot();
    }
    // The list node comes from the process heap, which the host may damage before it crashes,
    // and then every dispatch in the process would fault on it: it is made in the report's
    // heap instead (and freed there at removal).
    ProcessHeapSwap swap(CrashHeapHandle());
    VectoredRegistration = AddVectoredExceptionHandler(0, TakeWhatNoFrameHandlerWill);
}

void RemoveVectoredHandler() {
    if (Installations == 0 || --Installations > 0) return;
    if (VectoredRegistration != nullptr) {
        ProcessHeapSwap swap(CrashHeapHandle());
        RemoveVectoredExceptionHandler(VectoredRegistration);
    }
    VectoredRegistration = nullptr;
}

}  // namespace zkexhand
