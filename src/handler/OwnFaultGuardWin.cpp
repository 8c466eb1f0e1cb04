#include "handler/OwnFaultGuardWin.h"

#include <windows.h>

#include "handler/HandlerState.h"

namespace {

volatile LONG g_armed = 0;
void* g_handler = nullptr;
uintptr_t g_imageStart = 0;
uintptr_t g_imageEnd = 0;

// Only exceptions raised at addresses inside this image: exceptions that system libraries
// raise and handle themselves during the report (IMAGEHLP, the loader) are left alone.
LONG CALLBACK OnException(EXCEPTION_POINTERS* pointers) {
    if (g_armed == 0) return EXCEPTION_CONTINUE_SEARCH;
    const uintptr_t address = reinterpret_cast<uintptr_t>(pointers->ExceptionRecord->ExceptionAddress);
    if (address < g_imageStart || address >= g_imageEnd) return EXCEPTION_CONTINUE_SEARCH;
    ExitProcess(kCrashExitCode);
}

// The extent of the image that holds this code, from its own headers (read at installation,
// while the process is sound).
void FindOwnImage() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(&OnException), &self)) {
        return;
    }
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(self);
    const auto* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS32*>(reinterpret_cast<const BYTE*>(self) + dos->e_lfanew);
    g_imageStart = reinterpret_cast<uintptr_t>(self);
    g_imageEnd = g_imageStart + nt->OptionalHeader.SizeOfImage;
}

}  // namespace

void InstallOwnFaultGuard() {
    if (g_handler != nullptr) return;
    FindOwnImage();
    g_handler = AddVectoredExceptionHandler(1, OnException);
}

void RemoveOwnFaultGuard() {
    if (g_handler == nullptr) return;
    RemoveVectoredExceptionHandler(g_handler);
    g_handler = nullptr;
}

void ArmOwnFaultGuard() {
    InterlockedExchange(&g_armed, 1);
}
