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
    if (ReportingThread != 0 && ReportingThread == GetCurrentThreadId()) return EXCEPTION_CONTINUE_SEARCH;
    if (pointers->ExceptionRecord->ExceptionCode == kStatusHeapCorruption || !CurrentChainIsSound())
        EnterCrash(pointers, false);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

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
