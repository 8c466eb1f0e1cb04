#include "process/LoadedModuleWin.h"

#include <windows.h>

#include <cstddef>

#include "base/BindExportWin.h"
#include "base/GuardedCall.h"
#include "base/GuardedRead.h"
#include "base/LockOwnerWin.h"
#include "base/TextFormat.h"
#include "base/WideTextWin.h"
#include "image/MappedFileWin.h"
#include "image/PeImage.h"
#include "image/ResourceDirectory.h"
#include "process/LogicalAddress.h"
#include "process/ModuleHeaders.h"
#include "process/ModulePathWin.h"
#include "process/ProcessMemory.h"

namespace zkexhand {

namespace {

// The fixed version information of the image loaded at base, from its own version resource
// in memory: the first one under type 16 (RT_VERSION). No file is opened.
// file: the headers of the image's file when its own in memory are gone, else null.
bool ReadLoadedFixedVersion(uint32_t base, const PeImage* file, PeFixedFileInfo* info) {
    const void* address = reinterpret_cast<const void*>(static_cast<uintptr_t>(base));
    const PeImage image = file != nullptr ? PeImage(address, *file) : PeImage(address);
    if (image.NtHeaders() == nullptr) return false;
    const ResourceRoot root(image);
    if (!root.IsLoaded()) return false;
    ResourceSubdirectory* type = root.SubdirectoryById(kResourceTypeVersion);
    if (type == nullptr) return false;
    ResourceDataEntry* entry = type->NextDataEntry(nullptr);
    bool found = false;
    if (entry != nullptr) {
        uint8_t block[kFixedInfoBlockBytes];
        const size_t wanted = entry->Size() < sizeof(block) ? entry->Size() : sizeof(block);
        const size_t got = TryReadMemory(reinterpret_cast<uintptr_t>(entry->DataPointer()), block, wanted);
        found = FindFixedFileInfo(block, got, info);
    }
    ReleaseResource(entry);
    ReleaseResource(type);
    return found;
}

using GetMappedFileNameWFn = DWORD WINAPI(HANDLE, LPVOID, LPWSTR, DWORD);

// The file the system says is mapped at base, in its own form (a device path), without the
// loader's list: for modules whose entry there cannot be read.
bool MappedFileName(uint32_t base, char (&path)[MAX_PATH]) {
    // The module handle and the binding wait for the loader lock.
    if (OtherOwner(LoaderLockOwner()) != 0) return false;
    const auto mappedName =
        BindExport<GetMappedFileNameWFn>(GetModuleHandleA("kernel32.dll"), "K32GetMappedFileNameW");
    WCHAR wide[MAX_PATH];
    const DWORD length =
        mappedName == nullptr
            ? 0
            : mappedName(GetCurrentProcess(), reinterpret_cast<void*>(static_cast<uintptr_t>(base)), wide,
                         MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    // The system writes a drive-letter path as \??\C:\...: the prefix goes; a \Device path stays.
    const DWORD skip =
        length > 4 && wide[0] == L'\\' && wide[1] == L'?' && wide[2] == L'?' && wide[3] == L'\\' ? 4 : 0;
    return WideToReportText(wide + skip, length - skip, path, MAX_PATH) != 0;
}

}  // namespace

void MeasureLoadedModule(uint32_t base, LoadedModuleFacts* facts) {
    *facts = LoadedModuleFacts{};
    char(&path)[MAX_PATH] = facts->path;
    // The name comes from the loader's list, which a heap overrun can leave broken: a fault
    // there costs the name, not the ids the headers give.
    bool named = false;
    if (!RunGuarded([&] { named = ModuleFileNameAt(base, path, sizeof(path)) != 0; }, nullptr)) named = false;
    if (!named && !RunGuarded([&] { named = MappedFileName(base, path); }, nullptr)) named = false;
    if (!named) FormatText(path, sizeof(path), "(no file name)");
    // An image whose header in memory is gone is described by its file's, when that is its own.
    MappedFile file;
    const bool inMemory = ReadModuleHeaders(LiveProcessMemory(), base, &facts->headers);
    const bool fromFile = !inMemory && MapModuleFile(base, file);
    const PeImage fileHeaders(file.Bytes(), file.Size());
    facts->hasHeaders = inMemory || (fromFile && ReadModuleFileHeaders(LiveProcessMemory(), base, fileHeaders,
                                                                       &facts->headers));
    if (!facts->hasHeaders) return;
    facts->hasVersion = ReadLoadedFixedVersion(base, fromFile ? &fileHeaders : nullptr, &facts->version);
}

}  // namespace zkexhand
