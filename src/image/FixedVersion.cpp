/*
 * Reads the fixed version structure at a constant offset instead of walking the block, since the
 * root key's length is known.
 */
#include "image/FixedVersion.h"

#include <cstring>

namespace zkexhand {

namespace {

constexpr char kRootKey[] = "VS_VERSION_INFO";
constexpr size_t kKeyOffset = 6;  // after wLength, wValueLength, wType
// 6 + 2 * 16 = 38, rounded up to 40. The 16 includes the key's terminator, which the comparison
// below therefore checks too.
constexpr size_t kValueOffset = (kKeyOffset + 2 * sizeof(kRootKey) + 3) & ~size_t{3};
static_assert(kValueOffset == 40, "the root value follows its key at a 4-byte boundary");

uint16_t Word(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

}  // namespace

bool FindFixedFileInfo(const uint8_t* block, size_t size, PeFixedFileInfo* info) {
    if (block == nullptr || size < kFixedInfoBlockBytes) return false;
    if (Word(block + 2) < sizeof(PeFixedFileInfo)) return false;
    for (size_t i = 0; i < sizeof(kRootKey); ++i) {
        if (Word(block + kKeyOffset + 2 * i) != static_cast<uint8_t>(kRootKey[i])) return false;
    }
    // info is overwritten before its signature is tested, so its contents count only on true.
    std::memcpy(info, block + kValueOffset, sizeof(*info));
    return info->dwSignature == kFixedFileInfoSignature;
}

}  // namespace zkexhand
