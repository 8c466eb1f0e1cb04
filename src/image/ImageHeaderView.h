#pragma once

#include <cstdint>

#include "image/ImageView.h"

namespace zkexhand {

// HeaderStatus values.
constexpr uint32_t kHeaderStatusFound = 0;    // a DOS (MZ) header was found
constexpr uint32_t kHeaderStatusNotOpen = 1;  // the view is not open
constexpr uint32_t kHeaderStatusNotMz = 2;    // shorter than 64 bytes, or does not begin with MZ

// ImageKind values: what the new header is. Only kImageKindPe is treated as PE anywhere.
constexpr uint32_t kImageKindUnknown = 0;  // no new header accepted, or an unknown signature
constexpr uint32_t kImageKindDos = 1;      // MZ image whose e_lfarlc is below 0x40
constexpr uint32_t kImageKindNe = 2;       // "NE", 16-bit segmented executable
constexpr uint32_t kImageKindLe = 3;       // "LE", linear executable
constexpr uint32_t kImageKindLx = 4;       // "LX", the 32-bit linear executable of LE's family
constexpr uint32_t kImageKindPe = 5;       // "PE\0\0"

// An image view classified by its signatures, once, in the constructor.
class ImageHeaderView : public ImageView {
  public:
    explicit ImageHeaderView(const void* address) : ImageView(address) { Classify(); }
    explicit ImageHeaderView(const char* path) : ImageView(path) { Classify(); }
    ImageHeaderView(const void* bytes, uint32_t size) : ImageView(bytes, size) { Classify(); }
    ~ImageHeaderView() override = default;

    uint32_t HeaderStatus() const { return headerStatus_; }
    // e_lfanew once accepted (its four bytes lie inside the view); -1 until then.
    int32_t NewHeaderOffset() const { return newHeaderOffset_; }
    uint32_t ImageKind() const { return imageKind_; }

  private:
    void Classify();

    uint32_t headerStatus_ = kHeaderStatusNotOpen;
    int32_t newHeaderOffset_ = -1;
    uint32_t imageKind_ = kImageKindUnknown;
};

}  // namespace zkexhand
