#include <windows.h>

#include "base/WideTextWin.h"
#include "image/MappedFileWin.h"
#include "process/ImageIdentity.h"
#include "process/LogicalAddress.h"
#include "process/ModulePathWin.h"
#include "process/ProcessMemory.h"

namespace zkexhand {

namespace {

// The module's file name in the ANSI code page, with escapes for what it cannot hold, cut to
// size - 1 bytes, found without the loader's lock or the process heap (GetModuleFileNameW
// waits for the loader's lock, the ANSI call converts on the process heap under Wine): the
// conversion allocates nothing.
DWORD ModuleFileName(HMODULE module, char* name, size_t size) {
    WCHAR wide[kWidePathCapacity];
    size_t wideLength = 0;
    if (!FindModuleWidePath(reinterpret_cast<uintptr_t>(module), wide, &wideLength) || size == 0) return 0;
    // The loader keeps the name on the process heap, which a crash may have overwritten: a
    // control character (a CR or LF above all) would break the report's line.
    for (size_t i = 0; i < wideLength; ++i) {
        if (wide[i] < 0x20) wide[i] = L'?';
    }
    return static_cast<DWORD>(WideToReportText(wide, wideLength, name, size));
}

// The file of the module last looked up by its file's header: a walk asks about one module
// many times in a row.
MappedFile HeaderFile;
uintptr_t HeaderFileBase = 0;

// The logical address from the section table of the module's file, for a module whose header
// in memory is not whole (zeroed, made no-access, readable only in part).
bool FindSectionOffsetOnDisk(uintptr_t base, uintptr_t address, SectionOffset* result) {
    ImageIdentity inMemory;
    if (ReadLoadedIdentity(LiveProcessMemory(), static_cast<uint32_t>(base), &inMemory)) return false;
    if (base != HeaderFileBase) {
        HeaderFileBase = base;
        MapModuleFile(base, HeaderFile);
    }
    if (HeaderFile.Bytes() == nullptr) return false;
    const PeImage file(HeaderFile.Bytes(), HeaderFile.Size());
    return FindFileSectionOffset(file, static_cast<uint32_t>(address - base), result);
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
    const uintptr_t moduleBase = reinterpret_cast<uintptr_t>(base);
    return FindSectionOffset(moduleBase, address, result) ||
           FindSectionOffsetOnDisk(moduleBase, address, result);
}

}  // namespace zkexhand
