/*
 * Writes the heading and then one block for each loaded image, taking everything from memory of
 * this process. Each image goes through WriteModule, which finds the path, reads the headers,
 * looks up the fixed version and hands the results to WriteModuleLines. Headers that cannot be
 * read shorten the block, while a missing version costs only its line.
 */
#include "report/ModuleListWin.h"

#include <windows.h>

#include <cstddef>

#include "base/GuardedRead.h"
#include "base/TextFormat.h"
#include "image/FixedVersion.h"
#include "image/PeImage.h"
#include "image/ResourceDirectory.h"
#include "report/LoadedImagesWin.h"
#include "report/LogicalAddress.h"
#include "report/ModuleList.h"
#include "report/ProcessMemory.h"
#include "report/ReportSection.h"

namespace {

// The fixed version information of the image loaded at base, from its own version resource
// in memory: the first one under type 16 (RT_VERSION). No file is opened.
bool ReadLoadedFixedVersion(uint32_t base, PeFixedFileInfo* info) {
    const PeImage image(reinterpret_cast<const void*>(static_cast<uintptr_t>(base)));
    if (image.NtHeaders() == nullptr) return false;
    const ResourceRoot root(image);
    if (!root.IsLoaded()) return false;
    ResourceSubdirectory* type = root.SubdirectoryById(kResourceTypeVersion);
    if (type == nullptr) return false;
    // Passing null asks for the first entry; later ones are not looked at.
    ResourceDataEntry* entry = type->NextDataEntry(nullptr);
    bool found = false;
    if (entry != nullptr) {
        uint8_t block[kFixedInfoBlockBytes];
        // The copy is limited to the local block, however large the resource claims to be.
        const size_t wanted = entry->Size() < sizeof(block) ? entry->Size() : sizeof(block);
        const size_t got = TryReadMemory(reinterpret_cast<uintptr_t>(entry->DataPointer()), block, wanted);
        // The guarded read may return fewer bytes than wanted, so the search is given the count
        // that arrived.
        found = FindFixedFileInfo(block, got, info);
    }
    // From here on both objects are released on every outcome; entry is null when the version type
    // held no data.
    ReleaseResource(entry);
    ReleaseResource(type);
    return found;
}

void WriteModule(LineWriter& writer, uint32_t base) {
    char path[MAX_PATH] = "(no file name)";
    // An image whose name cannot be found is still listed, under the placeholder.
    if (ModuleFileNameAt(base, path, sizeof(path)) == 0) FormatText(path, sizeof(path), "(no file name)");
    ModuleHeaders headers;
    if (!ReadModuleHeaders(LiveProcessMemory(), base, &headers)) {
        WriteModuleLines(writer, base, path, nullptr, nullptr);
        return;
    }
    PeFixedFileInfo version;
    const bool hasVersion = ReadLoadedFixedVersion(base, &version);
    WriteModuleLines(writer, base, path, &headers, hasVersion ? &version : nullptr);
}

}  // namespace

void WriteModulesSection(LineWriter& writer) {
    writer.Write(kModulesHeading);
    ForEachLoadedImage([&](uint32_t base) { RunReportSection(writer, [&] { WriteModule(writer, base); }); });
}
