/*
 * Names the code at an address from IMAGEHLP's symbols, and leaves it to the base class's look-up
 * when the module has none loaded or IMAGEHLP finds no symbol there.
 */
#include "report/SymbolFrameInspectorWin.h"

#include <cstddef>

#include "process/DebugHelpWin.h"

namespace zkexhand {

namespace {

constexpr DWORD kMaxSymbolName = 512;

}  // namespace

// In the 32-bit layout Name starts at offset 20, so 20 + 512 + 1 = 533 of the 536 bytes are used.
static_assert(offsetof(IMAGEHLP_SYMBOL, Name) + kMaxSymbolName + 1 <= kSymbolBufferSize, "name area");

bool SymbolFrameInspector::FindNearestSymbol(uint32_t pc, char (&name)[kSymbolNameSize],
                                             uint32_t* displacement) {
    auto* symbol = reinterpret_cast<IMAGEHLP_SYMBOL*>(buffer_);
    symbol->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
    symbol->MaxNameLength = kMaxSymbolName;
    DWORD distance = 0;
    // The comma discards LoadSymbolsFor's result, so a failed load shows only when
    // SymGetSymFromAddr fails.
    const bool loaded =
        loadModules_ && !InSystemDirectory(pc) ? (LoadSymbolsFor(pc), true) : SymbolsLoadedFor(pc);
    if (!loaded || !DebugHelp.SymGetSymFromAddr(GetCurrentProcess(), pc, &distance, symbol))
        return LiveFrameInspector::FindNearestSymbol(pc, name, displacement);
    size_t length = 0;
    while (length < kMaxSymbolName && length + 1 < kSymbolNameSize && symbol->Name[length] != '\0') {
        name[length] = symbol->Name[length];
        ++length;
    }
    name[length] = '\0';
    *displacement = distance;
    return true;
}

}  // namespace zkexhand
