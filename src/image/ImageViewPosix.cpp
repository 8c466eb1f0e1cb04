// Native build: files are mapped with mmap so that the readers run over real module files
// under the sanitizers. There is no query of loaded modules here: a view over memory
// behaves as one whose VirtualQuery failed (Size 0).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image/ImageView.h"

namespace zkexhand {

void ImageView::OpenMemory(const void* address) {
    base_ = static_cast<const unsigned char*>(address);
    if (address == nullptr) {
        openStatus_ = kOpenStatusNoView;
        return;
    }
    memoryImage_ = true;
    openStatus_ = kOpenStatusOpen;
}

void ImageView::OpenFile(const char* path) {
    if (path == nullptr) return;
    const int file = open(path, O_RDONLY);
    if (file < 0) return;
    fileHandle_ = file;
    struct stat info;
    size_ = fstat(file, &info) == 0 && info.st_size <= 0xFFFFFFFF ? static_cast<uint32_t>(info.st_size) : 0;
    void* mapped = size_ != 0 ? mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file, 0) : MAP_FAILED;
    if (mapped == MAP_FAILED) {
        // As with the system's file mapping, an empty file cannot be mapped.
        close(file);
        fileHandle_ = kNoFile;
        size_ = 0;
        openStatus_ = kOpenStatusNoMapping;
        return;
    }
    // There is no mapping object natively; the field holds the mapped length instead.
    mappingHandle_ = static_cast<intptr_t>(size_);
    base_ = static_cast<const unsigned char*>(mapped);
    openStatus_ = kOpenStatusOpen;
}

void ImageView::ReleasePlatform() {
    if (base_ != nullptr && mappingHandle_ != 0) {
        munmap(const_cast<unsigned char*>(base_), static_cast<size_t>(mappingHandle_));
    }
    mappingHandle_ = 0;
    if (fileHandle_ != kNoFile) close(static_cast<int>(fileHandle_));
    fileHandle_ = kNoFile;
}

}  // namespace zkexhand
