/*
 * Opens and releases views through Win32. A module in memory is only measured, while a file passes
 * through a file handle, a mapping and a mapped view; a failure after the file is open undoes the
 * earlier steps and records which one failed. mappingHandle_ later tells ReleasePlatform whether
 * base_ is a view to unmap.
 */
#include <windows.h>

#include "image/ImageView.h"

namespace zkexhand {

void ImageView::OpenMemory(const void* address) {
    base_ = static_cast<const unsigned char*>(address);
    if (address == nullptr) {
        openStatus_ = kOpenStatusNoView;
        return;
    }
    memoryImage_ = true;
    MEMORY_BASIC_INFORMATION info;
    // A failed query leaves Size 0, which the classification then rejects.
    if (VirtualQuery(address, &info, sizeof(info)) != 0) {
        // For address 0x10010 in a 0x1000-byte region at 0x10000, the end is 0x11000 and the size
        // 0xFF0.
        const uintptr_t regionEnd = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
        const uintptr_t at = reinterpret_cast<uintptr_t>(address);
        // RegionSize counts from the page that holds the address.
        size_ = regionEnd > at ? static_cast<uint32_t>(regionEnd - at) : 0;
    }
    openStatus_ = kOpenStatusOpen;
}

void ImageView::OpenFile(const char* path) {
    // A null path, like a failed open below, leaves the initial kOpenStatusNotOpen.
    if (path == nullptr) return;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    fileHandle_ = reinterpret_cast<intptr_t>(file);
    size_ = GetFileSize(file, nullptr);
    // INVALID_FILE_SIZE is 0xFFFFFFFF, which as a size would make the bounds checks accept almost
    // any range.
    if (size_ == INVALID_FILE_SIZE) size_ = 0;
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        CloseHandle(file);
        fileHandle_ = kNoFile;
        size_ = 0;
        openStatus_ = kOpenStatusNoMapping;
        return;
    }
    mappingHandle_ = reinterpret_cast<intptr_t>(mapping);
    base_ = static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    if (base_ == nullptr) {
        CloseHandle(mapping);
        CloseHandle(file);
        mappingHandle_ = 0;
        fileHandle_ = kNoFile;
        size_ = 0;
        openStatus_ = kOpenStatusNoView;
        return;
    }
    openStatus_ = kOpenStatusOpen;
}

void ImageView::ReleasePlatform() {
    // Memory given by address has no mapping handle and is left alone. Resetting both handles
    // makes a second call harmless.
    if (base_ != nullptr && mappingHandle_ != 0) UnmapViewOfFile(base_);
    if (mappingHandle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(mappingHandle_));
    mappingHandle_ = 0;
    if (fileHandle_ != kNoFile) CloseHandle(reinterpret_cast<HANDLE>(fileHandle_));
    fileHandle_ = kNoFile;
}

}  // namespace zkexhand
