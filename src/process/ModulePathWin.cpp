#include "process/ModulePathWin.h"

#include <winternl.h>

#include "base/ProcessBlockWin.h"
#include "process/ProcessMemory.h"

namespace zkexhand {

// Not declared by the toolchain's headers; ntdll.dll exports it on every Windows since NT 4.
extern "C" NTSYSAPI NTSTATUS NTAPI NtQueryVirtualMemory(HANDLE process, PVOID address, int informationClass,
                                                        PVOID information, SIZE_T length, PSIZE_T returned);

namespace {

// MEMORY_INFORMATION_CLASS: the name of the file mapped at an address, as a UNICODE_STRING
// followed by its characters.
constexpr int kMemoryMappedFilenameInformation = 2;

constexpr WCHAR kDosDevicesPrefix[] = L"\\??\\";
constexpr size_t kDosDevicesPrefixLength = 4;

// The mapped file's name. Wine gives "\??\Z:\dir\file.exe", Windows a device path
// ("\Device\HarddiskVolume1\dir\file.exe"); only the first names a file as the loader would,
// so only it is taken.
bool FindMappedFilePath(uintptr_t base, WCHAR (&path)[kWidePathCapacity], size_t* length) {
    union {
        UNICODE_STRING name;
        WCHAR text[kDosDevicesPrefixLength + kWidePathCapacity + sizeof(UNICODE_STRING)];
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
    if (units < kDosDevicesPrefixLength + 3) return false;
    for (size_t i = 0; i < kDosDevicesPrefixLength; ++i) {
        if (text[i] != kDosDevicesPrefix[i]) return false;
    }
    const WCHAR* dos = text + kDosDevicesPrefixLength;
    const size_t dosUnits = units - kDosDevicesPrefixLength;
    if (dos[1] != L':' || dos[2] != L'\\' || dosUnits >= kWidePathCapacity) return false;
    for (size_t i = 0; i < dosUnits; ++i) path[i] = dos[i];
    path[dosUnits] = 0;
    *length = dosUnits;
    return true;
}

}  // namespace

bool FindModuleWidePath(uintptr_t base, WCHAR (&path)[kWidePathCapacity], size_t* length) {
    uint16_t units[kWidePathCapacity];
    if (FindLoaderModulePath(LiveProcessMemory(), static_cast<uint32_t>(CurrentPeb()),
                             static_cast<uint32_t>(base), units, length)) {
        for (size_t i = 0; i <= *length; ++i) path[i] = static_cast<WCHAR>(units[i]);
        return true;
    }
    return FindMappedFilePath(base, path, length);
}

}  // namespace zkexhand
