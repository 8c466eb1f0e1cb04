#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <imagehlp.h>

#include "report/LiveFrameInspectorWin.h"

namespace zkexhand {

// The buffer IMAGEHLP names code in: an IMAGEHLP_SYMBOL whose name area takes the bytes
// after its fixed fields, 512 characters and a terminator.
constexpr DWORD kSymbolBufferSize = 536;

// A live inspector that names code from the symbols IMAGEHLP loaded first, and from the
// module file's own symbol table where IMAGEHLP knows nothing. loadModules: a module met for
// the first time has its IMAGEHLP symbols loaded; else only modules whose symbols are loaded
// already are asked of IMAGEHLP (a module's first load is most of what a look-up costs).
class SymbolFrameInspector : public LiveFrameInspector {
  public:
    explicit SymbolFrameInspector(bool loadModules = true) : loadModules_(loadModules) {}
    bool FindNearestSymbol(uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* displacement) override;

  private:
    const bool loadModules_;
    alignas(IMAGEHLP_SYMBOL) unsigned char buffer_[kSymbolBufferSize] = {};
};

}  // namespace zkexhand
