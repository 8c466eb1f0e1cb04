/*
 * Opens a view over loaded memory, a mapped file or a caller's block, and answers bounds-checked
 * reads from it. Whichever constructor ran, reads start with Contains, which fails once the view
 * is closed. After that memoryImage_ decides whether the pages must also be probed or the bytes
 * can be copied directly.
 */
#include "image/ImageView.h"

#include <cstring>

#include "base/GuardedRead.h"

namespace zkexhand {

namespace {
// Text is searched in pieces so that a view over memory reads no page it does not need.
constexpr uint32_t kTextChunk = 64;
}  // namespace

ImageView::ImageView(const void* address) {
    OpenMemory(address);
}

ImageView::ImageView(const char* path) {
    OpenFile(path);
}

ImageView::ImageView(const void* bytes, uint32_t size) {
    if (bytes == nullptr) {
        openStatus_ = kOpenStatusNoView;
        return;
    }
    // The block is only borrowed, and memoryImage_ stays false, so Read copies from it without
    // probing.
    base_ = static_cast<const unsigned char*>(bytes);
    size_ = size;
    openStatus_ = kOpenStatusOpen;
}

ImageView::~ImageView() {
    Close();
}

void ImageView::Close() {
    // Must run before base_ is cleared, because the release needs that address to unmap the file.
    ReleasePlatform();
    base_ = nullptr;
    openStatus_ = kOpenStatusNotOpen;
}

bool ImageView::Contains(const void* at, uint32_t length, uint32_t* offset) const {
    if (!IsOpen() || at == nullptr) return false;
    const uintptr_t address = reinterpret_cast<uintptr_t>(at);
    const uintptr_t base = reinterpret_cast<uintptr_t>(base_);
    // Comparing at full pointer width first keeps the cast below from losing bits. An address
    // exactly at the end passes here, but then only a length of 0 fits.
    if (address < base || address - base > size_) return false;
    const uint32_t at32 = static_cast<uint32_t>(address - base);
    if (!Contains(at32, length)) return false;
    if (offset != nullptr) *offset = at32;
    return true;
}

bool ImageView::Read(uint32_t offset, void* out, uint32_t length) const {
    if (!Contains(offset, length)) return false;
    if (length == 0) return true;
    const unsigned char* at = base_ + offset;
    // A loaded module's pages can be decommitted or guarded; a mapped file or a caller's
    // block is ours in full once the bounds hold.
    if (memoryImage_) return TryReadMemory(reinterpret_cast<uintptr_t>(at), out, length) == length;
    std::memcpy(out, at, length);
    return true;
}

bool ImageView::ReadReadable(uint32_t offset, void* out, uint32_t length) const {
    if (!Contains(offset, length)) return false;
    if (length != 0) std::memcpy(out, base_ + offset, length);
    return true;
}

bool ImageView::IsReadable(uint32_t offset, uint32_t length) const {
    if (!Contains(offset, length)) return false;
    return !memoryImage_ || length == 0 ||
           IsReadableMemory(reinterpret_cast<uintptr_t>(base_ + offset), length);
}

int32_t ImageView::TextLength(uint32_t offset, uint32_t maxLength) const {
    if (!Contains(offset, 0)) return -1;
    const uint32_t room = size_ - offset;
    const uint32_t limit = maxLength < room ? maxLength : room;
    char chunk[kTextChunk];
    // With 90 bytes left and a larger maxLength, the pieces are 64 and 26 bytes; a terminator at
    // index 6 of the second gives 64 + 6 = 70.
    for (uint32_t done = 0; done < limit;) {
        const uint32_t want = limit - done < kTextChunk ? limit - done : kTextChunk;
        if (!Read(offset + done, chunk, want)) return -1;
        const void* end = std::memchr(chunk, '\0', want);
        if (end != nullptr)
            return static_cast<int32_t>(done + static_cast<uint32_t>(static_cast<const char*>(end) - chunk));
        done += want;
    }
    return -1;
}

}  // namespace zkexhand
