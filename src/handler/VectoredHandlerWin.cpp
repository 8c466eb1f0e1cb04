#include "handler/VectoredHandlerWin.h"

#include <cstdint>

#include "base/CrashHeap.h"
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

bool CurrentChainIsSound() {
    void *limit = nullptr, *base = nullptr;
    CurrentStackBounds(&limit, &base);
    return WalkHandlerChain(CurrentChainHead(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(limit)),
                            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base)), nullptr, nullptr);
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
