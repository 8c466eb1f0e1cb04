#include "report/LiveFrameInspectorWin.h"

#include <windows.h>

#include "base/GuardedRead.h"
#include "image/PeImage.h"
#include "report/CodeListing.h"
#include "report/LogicalAddress.h"
#include "report/ModuleVersionReport.h"
#include "report/ReportSection.h"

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
    return ::FindLogicalAddress(pc, moduleName, sizeof(moduleName), where);
}

bool LiveFrameInspector::FindNearestSymbol(uint32_t, char (&)[kSymbolNameSize], uint32_t*) {
    return false;
}

bool LiveFrameInspector::FindNearestExport(uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* distance) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(pc)), &info, sizeof(info)) == 0) {
        return false;
    }
    // The view belongs to this lookup alone; the name and entry point die with it.
    PeImage image(static_cast<const void*>(info.AllocationBase));
    const char* exportName = nullptr;
    const void* entry = nullptr;
    if (!image.FindNearestExport(pc, &exportName, &entry) || exportName == nullptr) return false;
    if (!CopyForeignText(exportName, name)) return false;
    *distance = pc - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry));
    return true;
}

void LiveFrameInspector::WriteCodeListing(LineWriter& writer, uint32_t pc) {
    ::WriteCodeListing(writer, pc);
}

// Each module's block is a section of its own: VERSION and the file mapping allocate from the
// process heap, which the crash may have left broken, and one module's failure must not cost
// the others their blocks.
void LiveFrameInspector::WriteModuleVersionData(LineWriter& writer, const char* modulePath) {
    RunReportSection(writer, [&] { ::WriteModuleVersionData(writer, modulePath); });
}
