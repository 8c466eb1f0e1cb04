#include "process/ModulePathWin.h"

#include <winternl.h>

#include "base/ProcessBlockWin.h"
#include "image/PeImage.h"
#include "process/DevicePaths.h"
#include "process/ImageIdentity.h"
#include "process/ProcessMemory.h"

namespace zkexhand {

// Not declared by the toolchain's headers; ntdll.dll exports it on every Windows since NT 4.
extern "C" NTSYSAPI NTSTATUS NTAPI NtQueryVirtualMemory(HANDLE process, PVOID address, int informationClass,
                                                        PVOID information, SIZE_T length, PSIZE_T returned);

namespace {

// MEMORY_INFORMATION_CLASS: the name of the file mapped at an address, as a UNICODE_STRING
// followed by its characters.
constexpr int kMemoryMappedFilenameInformation = 2;

// Made at installation, read at the crash.
DevicePathTable DriveDevices;
HANDLE ExecutableFile = INVALID_HANDLE_VALUE;
uintptr_t ExecutableBase = 0;

// The mapped file's name, in its DOS form. Wine gives "\??\Z:\dir\file.exe", Windows a device
// path ("\Device\HarddiskVolume1\dir\file.exe"), which the table of drives turns into one.
bool FindMappedFilePath(uintptr_t base, WCHAR (&path)[kWidePathCapacity], size_t* length) {
    union {
        UNICODE_STRING name;
        WCHAR text[2 * kWidePathCapacity + sizeof(UNICODE_STRING)];
    } buffer;
    SIZE_T returned = 0;
    if (NtQueryVirtualMemory(GetCurrentProcess(), reinterpret_cast<PVOID>(base),
                             kMemoryMappedFilenameInformation, &buffer, sizeof(buffer), &returned) < 0) {
        return false;
    }
    const WCHAR* text = buffer.name.Buffer;
    const size_t units = buffer.name.Length / 2;
    // The system filled the buffer and set Buffer to point inside it; read it all the same
    // only as far as the buffer goes.
    const auto* bufferEnd = reinterpret_cast<const unsigned char*>(&buffer) + sizeof(buffer);
    const auto* textStart = reinterpret_cast<const unsigned char*>(text);
    if (textStart < reinterpret_cast<const unsigned char*>(&buffer) || textStart > bufferEnd ||
        units > static_cast<size_t>(bufferEnd - textStart) / 2) {
        return false;
    }
    uint16_t dos[kWidePathCapacity];
    if (!DriveDevices.ToDosPath(reinterpret_cast<const uint16_t*>(text), units, dos, length)) return false;
    for (size_t i = 0; i <= *length; ++i) path[i] = static_cast<WCHAR>(dos[i]);
    return true;
}

// Whether the file mapped in file is the image loaded at base; loader is its entry in the
// loader's list, or null when the list does not hold it.
bool IsLoadedImage(uintptr_t base, const LoaderModule* loader, const MappedFile& file) {
    const PeImage view(file.Bytes(), file.Size());
    ImageIdentity inMemory, recorded, onDisk;
    const bool whole = ReadLoadedIdentity(LiveProcessMemory(), static_cast<uint32_t>(base), &inMemory);
    if (loader != nullptr) recorded = ImageIdentity{loader->timeDateStamp, loader->sizeOfImage};
    return ReadFileIdentity(view, &onDisk) &&
           IsLoadedImageFile(whole ? &inMemory : nullptr, loader != nullptr ? &recorded : nullptr, onDisk);
}

// What was found of the loader's paths, so that each module's file is opened once a report:
// the path is known by a hash of its units, with the identity it was checked against.
struct PathVerdict {
    uint32_t base, sizeOfImage, timeDateStamp;
    uint64_t pathHash;
    bool believed;
};
constexpr size_t kMaxVerdicts = 256;  // more modules than a process loads; past it, the oldest go
PathVerdict Verdicts[kMaxVerdicts];
size_t VerdictCount = 0;
size_t NextVerdict = 0;

uint64_t HashPath(const LoaderModule& loader) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (size_t i = 0; i < loader.pathLength; ++i) hash = (hash ^ loader.path[i]) * 1099511628211ull;
    return hash;
}

bool LoaderPathIsBelieved(uintptr_t base, const LoaderModule& loader) {
    const PathVerdict key{static_cast<uint32_t>(base), loader.sizeOfImage, loader.timeDateStamp,
                          HashPath(loader), false};
    for (size_t i = 0; i < VerdictCount; ++i) {
        const PathVerdict& v = Verdicts[i];
        if (v.base == key.base && v.sizeOfImage == key.sizeOfImage && v.timeDateStamp == key.timeDateStamp &&
            v.pathHash == key.pathHash)
            return v.believed;
    }
    PathVerdict verdict = key;
    MappedFile file;
    verdict.believed = file.Open(reinterpret_cast<const WCHAR*>(loader.path), loader.pathLength) &&
                       IsLoadedImage(base, &loader, file);
    Verdicts[NextVerdict] = verdict;
    NextVerdict = (NextVerdict + 1) % kMaxVerdicts;
    if (VerdictCount < kMaxVerdicts) ++VerdictCount;
    return verdict.believed;
}

bool FindLoaderEntry(uintptr_t base, LoaderModule* loader) {
    return FindLoaderModule(LiveProcessMemory(), static_cast<uint32_t>(CurrentPeb()),
                            static_cast<uint32_t>(base), loader);
}

}  // namespace

bool FindModuleWidePath(uintptr_t base, WCHAR (&path)[kWidePathCapacity], size_t* length) {
    LoaderModule loader;
    if (FindLoaderEntry(base, &loader) && loader.pathLength != 0 && LoaderPathIsBelieved(base, loader)) {
        for (size_t i = 0; i <= loader.pathLength; ++i) path[i] = static_cast<WCHAR>(loader.path[i]);
        *length = loader.pathLength;
        return true;
    }
    return FindMappedFilePath(base, path, length);
}

bool MapModuleFile(uintptr_t base, MappedFile& file) {
    file.Close();
    if (base == 0) return false;
    if (base == ExecutableBase) {
        if (!file.OpenHandle(ExecutableFile)) return false;
    } else {
        WCHAR path[kWidePathCapacity];
        size_t length = 0;
        if (!FindModuleWidePath(base, path, &length) || !file.Open(path, length)) return false;
    }
    LoaderModule loader;
    const bool listed = FindLoaderEntry(base, &loader);
    if (!IsLoadedImage(base, listed ? &loader : nullptr, file)) {
        file.Close();
        return false;
    }
    return true;
}

void LearnModulePaths() {
    DriveDevices.Clear();
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const WCHAR drive[] = {static_cast<WCHAR>(letter), L':', 0};
        WCHAR target[DevicePathTable::kNameCapacity + 2];
        // The first of the names the call gives is the one in use.
        const DWORD got = QueryDosDeviceW(drive, target, DevicePathTable::kNameCapacity + 1);
        if (got == 0) continue;
        size_t length = 0;
        while (length < got && target[length] != 0) ++length;
        DriveDevices.Add(letter, reinterpret_cast<const uint16_t*>(target), length);
    }
    ForgetModulePaths();
    WCHAR path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    // Others may read the file and rename or delete it (an update moves a running executable
    // aside); writing it the image's own mapping forbids already.
    ExecutableFile = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ExecutableFile != INVALID_HANDLE_VALUE)
        ExecutableBase = reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
}

void ForgetModulePaths() {
    if (ExecutableFile != INVALID_HANDLE_VALUE) CloseHandle(ExecutableFile);
    ExecutableFile = INVALID_HANDLE_VALUE;
    ExecutableBase = 0;
}

}  // namespace zkexhand
