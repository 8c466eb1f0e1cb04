#include <windows.h>

#include "report/LogicalAddress.h"

namespace {

// The module's file name in the ANSI code page, cut to size - 1 bytes. Under Wine,
// GetModuleFileNameA converts through a buffer from the process heap, which may be what
// crashed; the wide call fills a fixed buffer and the conversion allocates nothing.
DWORD ModuleFileName(HMODULE module, char* name, size_t size) {
    WCHAR wide[MAX_PATH];
    const DWORD wideLength = GetModuleFileNameW(module, wide, MAX_PATH);
    if (wideLength == 0 || size == 0) return 0;
    // A double-byte code page needs up to two bytes a character.
    char narrow[2 * MAX_PATH + 1];
    const int length =
        WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(wideLength < MAX_PATH ? wideLength : MAX_PATH),
                            narrow, sizeof(narrow) - 1, nullptr, nullptr);
    if (length <= 0) return 0;
    const size_t kept = static_cast<size_t>(length) < size ? static_cast<size_t>(length) : size - 1;
    for (size_t i = 0; i < kept; ++i) name[i] = narrow[i];
    name[kept] = '\0';
    return static_cast<DWORD>(kept);
}

}  // namespace

size_t ModuleFileNameAt(uintptr_t moduleBase, char* name, size_t size) {
    return moduleBase == 0 ? 0 : ModuleFileName(reinterpret_cast<HMODULE>(moduleBase), name, size);
}

bool FindLogicalAddress(uintptr_t address, char* moduleName, size_t size, SectionOffset* result) {
    if (address == 0) return false;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof(info)) == 0) return false;
    const HMODULE base = static_cast<HMODULE>(info.AllocationBase);
    if (base == nullptr) return false;  // a null module would name the host executable
    if (ModuleFileName(base, moduleName, size) == 0) return false;
    return FindSectionOffset(reinterpret_cast<uintptr_t>(base), address, result);
}
