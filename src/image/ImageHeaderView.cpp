#include "image/ImageHeaderView.h"

#include "image/PeLayout.h"

namespace zkexhand {

namespace {
// Two-byte new-header signatures, as 16-bit words read in memory order.
constexpr uint16_t kNeSignature = 0x454E;  // "NE"
constexpr uint16_t kLeSignature = 0x454C;  // "LE"
constexpr uint16_t kLxSignature = 0x584C;  // "LX"
}  // namespace

void ImageHeaderView::Classify() {
    newHeaderOffset_ = -1;
    imageKind_ = kImageKindUnknown;
    headerStatus_ = kHeaderStatusNotOpen;
    if (OpenStatus() != kOpenStatusOpen) return;

    headerStatus_ = kHeaderStatusNotMz;
    uint16_t magic = 0;
    if (Size() < kDosHeaderSize || !Read(0, &magic, sizeof(magic)) || magic != kImageDosSignature) return;
    headerStatus_ = kHeaderStatusFound;

    uint16_t relocationTable = 0;
    uint32_t newHeader = 0;
    if (!Read(kDosRelocationTableOffset, &relocationTable, sizeof(relocationTable))) return;
    if (relocationTable < kDosHeaderSize) {
        imageKind_ = kImageKindDos;
        return;
    }
    if (!Read(kDosNewHeaderOffset, &newHeader, sizeof(newHeader))) return;
    // e_lfanew is signed; a negative one, or one whose four bytes leave the view, is refused.
    uint32_t signature = 0;
    if (static_cast<int32_t>(newHeader) < 0 || !Read(newHeader, &signature, sizeof(signature))) return;
    newHeaderOffset_ = static_cast<int32_t>(newHeader);

    const uint16_t word = static_cast<uint16_t>(signature & 0xFFFF);
    if (word == kNeSignature) imageKind_ = kImageKindNe;
    if (word == kLeSignature) imageKind_ = kImageKindLe;
    if (word == kLxSignature) imageKind_ = kImageKindLx;
    if (signature == kImageNtSignature) imageKind_ = kImageKindPe;
}

}  // namespace zkexhand
