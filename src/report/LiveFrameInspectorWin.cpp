#include "report/LiveFrameInspectorWin.h"

#include <windows.h>

#include "base/FaultInjection.h"
#include "base/GuardedRead.h"
#include "image/CoffSymbols.h"
#include "image/PeImage.h"
#include "process/CallFrameInfo.h"
#include "process/LogicalAddress.h"
#include "process/ModulePathWin.h"
#include "process/ProcessMemory.h"
#include "report/CodeListing.h"
#include "report/ModuleVersionReport.h"
#include "report/ReportSection.h"

namespace zkexhand {

bool CopyForeignText(const char* address, char (&name)[kSymbolNameSize]) {
    // One read of the longest name that fits; a name that ends in unreadable memory is kept
    // up to where the memory ends.
    const size_t got = TryReadMemory(reinterpret_cast<uintptr_t>(address), name, kSymbolNameSize - 1);
    size_t length = 0;
    while (length < got && name[length] != '\0') ++length;
    name[length] = '\0';
    return got != 0;
}

bool LiveFrameInspector::FindLogicalAddress(uint32_t pc, char (&moduleName)[kPathCapacity],
                                            SectionOffset* where) {
    return zkexhand::FindLogicalAddress(pc, moduleName, sizeof(moduleName), where);
}

bool LiveFrameInspector::MapSymbolFile(uintptr_t base) {
    if (base == symbolFileBase_) return symbolFile_.Bytes() != nullptr;
    symbolFileBase_ = base;
    // The file on disk may no longer be the one that was loaded; its symbols would misname.
    return MapModuleFile(base, symbolFile_);
}

bool LiveFrameInspector::FindNearestSymbol(uint32_t pc, char (&name)[kSymbolNameSize],
                                           uint32_t* displacement) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(pc)), &info, sizeof(info)) == 0 ||
        info.Type != MEM_IMAGE) {
        return false;
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(info.AllocationBase);
    if (base == 0 || !MapSymbolFile(base)) return false;
    // The view belongs to this lookup alone; the mapping stays for the next one.
    const PeImage file(symbolFile_.Bytes(), symbolFile_.Size());
    return FindNearestCoffSymbol(file, static_cast<uint32_t>(pc - base), name, sizeof(name), displacement);
}

namespace {

bool FindExportIn(const PeImage& image, uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* distance) {
    const char* exportName = nullptr;
    const void* entry = nullptr;
    if (!image.FindNearestExport(pc, &exportName, &entry) || exportName == nullptr) return false;
    if (!CopyForeignText(exportName, name)) return false;
    *distance = pc - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry));
    return true;
}

}  // namespace

bool LiveFrameInspector::FindNearestExport(uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* distance) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(pc)), &info, sizeof(info)) == 0) {
        return false;
    }
    // The view belongs to this lookup alone; the name and entry point die with it.
    const PeImage image(static_cast<const void*>(info.AllocationBase));
    if (image.NtHeaders() != nullptr) return FindExportIn(image, pc, name, distance);
    // A module whose header in memory is gone: the export directory from its file's header,
    // the export tables in memory.
    const uintptr_t base = reinterpret_cast<uintptr_t>(info.AllocationBase);
    if (info.Type != MEM_IMAGE || base == 0 || !MapSymbolFile(base)) return false;
    const PeImage file(symbolFile_.Bytes(), symbolFile_.Size());
    const PeImage loaded(static_cast<const void*>(info.AllocationBase), file);
    return FindExportIn(loaded, pc, name, distance);
}

bool LiveFrameInspector::FindUnwindTable(uint32_t pc, CfiSection* table) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(pc)), &info, sizeof(info)) == 0 ||
        info.Type != MEM_IMAGE || info.AllocationBase == nullptr)
        return false;
    const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info.AllocationBase));
    for (uint32_t i = 0; i < unwindTableCount_; ++i) {
        if (unwindTables_[i].base != base) continue;
        *table = unwindTables_[i].table;
        return table->size != 0;
    }
    CfiSection found{0, 0};
    if (!FindCallFrameSection(LiveProcessMemory(), base, &found)) found = CfiSection{0, 0};
    // Past the bound a module's table is simply looked for again.
    if (unwindTableCount_ < kUnwindTables) unwindTables_[unwindTableCount_++] = UnwindTable{base, found};
    *table = found;
    return found.size != 0;
}

void LiveFrameInspector::WriteCodeListing(LineWriter& writer, uint32_t pc) {
    zkexhand::WriteCodeListing(writer, pc);
}

// Each module's block is a section of its own: VERSION and the file mapping allocate from the
// process heap, which the crash may have left broken, and one module's failure must not cost
// the others their blocks.
void LiveFrameInspector::WriteModuleVersionData(LineWriter& writer, const char* modulePath) {
    RunReportSection(writer, [&] {
        ZKE_INJECTION_POINT("version");
        zkexhand::WriteModuleVersionData(writer, modulePath);
    });
}

}  // namespace zkexhand
