#include <windows.h>

#include "report/LogicalAddress.h"

bool FindLogicalAddress(uintptr_t address, char* moduleName, size_t size, SectionOffset* result) {
    if (address == 0) return false;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof(info)) == 0) return false;
    const HMODULE base = static_cast<HMODULE>(info.AllocationBase);
    if (base == nullptr) return false;  // GetModuleFileNameA would name the host executable
    const DWORD length = GetModuleFileNameA(base, moduleName, static_cast<DWORD>(size));
    if (length == 0 || size == 0) return false;
    if (length >= size) moduleName[size - 1] = '\0';  // a full buffer comes back unterminated
    return FindSectionOffset(reinterpret_cast<uintptr_t>(base), address, result);
}
