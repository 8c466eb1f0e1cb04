#pragma once

// How the crashing hosts install the reporter: ZKExHand.dll from beside the host, bound at run
// time as an application without the import library would. A host that cannot install it
// ends with 3 (no DLL) or 4 (no handler), which no test takes for a crash.
#include <windows.h>

inline HMODULE ReporterModule() {
    static HMODULE module = LoadLibraryA("ZKExHand.dll");
    if (module == nullptr) ExitProcess(3);
    return module;
}

inline void* InstallReporter(const char* appName) {
    using NewHandlerFn = void*(__cdecl*)(int, const char*);
    auto install = reinterpret_cast<NewHandlerFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(ReporterModule(), "NewExceptionHandler")));
    void* handle = install != nullptr ? install(0, appName) : nullptr;
    if (handle == nullptr) ExitProcess(4);
    return handle;
}

inline void RemoveReporter(void* handle) {
    using DeleteHandlerFn = void(__cdecl*)(void*);
    auto remove = reinterpret_cast<DeleteHandlerFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(ReporterModule(), "DeleteExceptionHandler")));
    if (remove == nullptr) ExitProcess(4);
    remove(handle);
}
