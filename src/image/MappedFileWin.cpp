/*
 * Maps a whole file read-only through ntdll's native calls. Open builds a native path in a stack
 * buffer and opens the file itself, while OpenHandle borrows a handle from the caller; both then
 * go through MapFile, which makes the section and the view over it. Both start with Close, so one
 * object can serve several files in turn. A failure in any later step also ends with nothing held,
 * and the byte pointer and size are set only once the view is complete.
 */
#include "image/MappedFileWin.h"

// After windows.h, which it needs.
#include <winternl.h>

namespace zkexhand {

// Not declared by the toolchain's headers; ntdll.dll exports them on every Windows NT.
extern "C" {
NTSYSAPI NTSTATUS NTAPI NtCreateSection(PHANDLE section, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                        PLARGE_INTEGER maximumSize, ULONG pageProtection,
                                        ULONG allocationAttributes, HANDLE file);
NTSYSAPI NTSTATUS NTAPI NtMapViewOfSection(HANDLE section, HANDLE process, PVOID* base, ULONG_PTR zeroBits,
                                           SIZE_T commitSize, PLARGE_INTEGER sectionOffset, PSIZE_T viewSize,
                                           int inheritDisposition, ULONG allocationType, ULONG protection);
NTSYSAPI NTSTATUS NTAPI NtUnmapViewOfSection(HANDLE process, PVOID base);
}

namespace {

constexpr int kViewUnmap = 2;  // SECTION_INHERIT: the view is not inherited by child processes

constexpr WCHAR kDosDevices[] = L"\\??\\";
constexpr WCHAR kUncDevices[] = L"\\??\\UNC";
constexpr size_t kNtPrefixRoom = 7;  // "\??\UNC"

// The native form of a DOS path: "\??\C:\dir\file", or "\??\UNC\server\share\file" for
// "\\server\share\file". False when it does not fit.
bool MakeNtPath(const WCHAR* path, size_t length, WCHAR* out, size_t capacity, USHORT* outLength) {
    // For example "\\srv\d\f" has 9 units: one backslash is dropped, the other 8 follow the 7-unit
    // prefix, and *outLength becomes 15 * 2 = 30 bytes.
    const bool unc = length > 2 && path[0] == L'\\' && path[1] == L'\\';
    const WCHAR* prefix = unc ? kUncDevices : kDosDevices;
    const WCHAR* rest = unc ? path + 1 : path;  // "\server\share\file" after "\??\UNC"
    const size_t restLength = unc ? length - 1 : length;
    size_t at = 0;
    while (prefix[at] != 0) {
        out[at] = prefix[at];
        ++at;
    }
    // The prefix is already copied here, so capacity must be at least kNtPrefixRoom, or the
    // subtraction would wrap. The second test keeps the byte count within a USHORT.
    if (restLength > capacity - at || (at + restLength) * sizeof(WCHAR) > 0xFFFE) return false;
    for (size_t i = 0; i < restLength; ++i) out[at + i] = rest[i];
    *outLength = static_cast<USHORT>((at + restLength) * sizeof(WCHAR));
    return true;
}

}  // namespace

bool MappedFile::Open(const WCHAR* path, size_t length) {
    Close();
    // 260 + 7 = 267 units, so a path of MAX_PATH units fits even behind the longer prefix.
    constexpr size_t kCapacity = MAX_PATH + kNtPrefixRoom;
    WCHAR ntPath[kCapacity];
    UNICODE_STRING name;
    if (!MakeNtPath(path, length, ntPath, kCapacity, &name.Length)) return false;
    // A UNICODE_STRING is counted in bytes and needs no terminator; MakeNtPath writes none.
    name.MaximumLength = name.Length;
    name.Buffer = ntPath;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK status;
    // A loaded image's file is shared for reading; the other sharing modes keep a writer or
    // a deleter from making the open fail.
    if (NtOpenFile(&file_, GENERIC_READ | SYNCHRONIZE, &attributes, &status,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE) < 0) {
        // Cleared so that a later Close has no handle to close.
        file_ = nullptr;
        return false;
    }
    return MapFile();
}

bool MappedFile::OpenHandle(HANDLE file) {
    Close();
    if (file == nullptr || file == INVALID_HANDLE_VALUE) return false;
    file_ = file;
    // Set after Close, which resets it to true, and before MapFile, whose failure path must leave
    // the caller's handle open.
    ownsFile_ = false;
    return MapFile();
}

bool MappedFile::MapFile() {
    LARGE_INTEGER size;
    // The upper bound lets the size fit the 32-bit size_.
    if (!GetFileSizeEx(file_, &size) || size.QuadPart <= 0 || size.QuadPart > 0xFFFFFFFF) {
        Close();
        return false;
    }
    if (NtCreateSection(&section_, SECTION_MAP_READ | SECTION_QUERY, nullptr, nullptr, PAGE_READONLY,
                        SEC_COMMIT, file_) < 0) {
        section_ = nullptr;
        Close();
        return false;
    }
    PVOID base = nullptr;
    // Zero asks for the whole section. The size comes back rounded up to pages: with 4 KiB pages a
    // 5000-byte file gives 8192, so size_ is taken from the file instead.
    SIZE_T viewSize = 0;
    if (NtMapViewOfSection(section_, GetCurrentProcess(), &base, 0, 0, nullptr, &viewSize, kViewUnmap, 0,
                           PAGE_READONLY) < 0 ||
        viewSize < static_cast<SIZE_T>(size.QuadPart)) {
        // view_ is not set yet, so Close would not unmap a view that came out too short.
        if (base != nullptr) NtUnmapViewOfSection(GetCurrentProcess(), base);
        Close();
        return false;
    }
    view_ = static_cast<const unsigned char*>(base);
    size_ = static_cast<uint32_t>(size.QuadPart);
    return true;
}

void MappedFile::Close() {
    if (view_ != nullptr) NtUnmapViewOfSection(GetCurrentProcess(), const_cast<unsigned char*>(view_));
    if (section_ != nullptr) NtClose(section_);
    if (file_ != nullptr && ownsFile_) NtClose(file_);
    // Back to owning, so that an Open after an OpenHandle closes the handle it opened itself.
    ownsFile_ = true;
    view_ = nullptr;
    section_ = nullptr;
    file_ = nullptr;
    size_ = 0;
}

}  // namespace zkexhand
