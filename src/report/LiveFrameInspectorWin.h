#pragma once

#include <cstdint>

#include "image/MappedFileWin.h"
#include "report/CallStack.h"

namespace zkexhand {

// Answers a walk's questions from the modules loaded in this process: the logical address
// from the module's section table, the nearest export from its export directory read in
// place, the nearest symbol from the COFF symbol table of the module's file, the code listing
// from its code, the version data from its file (each module's block under a guard of its
// own). The file last asked for its symbols stays mapped until the next module's is needed or
// the inspector ends: a walk asks about one module many times in a row.
class LiveFrameInspector : public FrameInspector {
  public:
    bool FindLogicalAddress(uint32_t pc, char (&moduleName)[kPathCapacity], SectionOffset* where) override;
    bool FindNearestSymbol(uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* displacement) override;
    bool FindNearestExport(uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* distance) override;
    void WriteCodeListing(LineWriter& writer, uint32_t pc) override;
    void WriteModuleVersionData(LineWriter& writer, const char* modulePath) override;
    bool FindUnwindTable(uint32_t pc, CfiSection* table) override;

  private:
    // The file of the module at base mapped in symbolFile_; false when it cannot be.
    bool MapSymbolFile(uintptr_t base);

    MappedFile symbolFile_;
    uintptr_t symbolFileBase_ = 0;  // the module symbolFile_ was last opened for; 0 none
    // The unwind tables of the modules asked about: a walk meets a few modules many times.
    struct UnwindTable {
        uint32_t base;
        CfiSection table;  // size 0: the module has none
    };
    static constexpr uint32_t kUnwindTables = 32;
    UnwindTable unwindTables_[kUnwindTables] = {};
    uint32_t unwindTableCount_ = 0;
};

// Copies the NUL-terminated text at address into name through the guarded read, cut to
// fit; false when not even its first byte can be read.
bool CopyForeignText(const char* address, char (&name)[kSymbolNameSize]);

}  // namespace zkexhand
