#pragma once

#include <cstddef>
#include <cstdint>

#include "image/PeLayout.h"

namespace zkexhand {

// The VS_FIXEDFILEINFO at the root of a version block (VS_VERSIONINFO), read straight from the
// block's bytes: the root's three 16-bit fields, its key "VS_VERSION_INFO" in UTF-16 and the
// value after it, aligned to 4. False when the block is shorter than that, the key differs or
// the value is smaller than the structure or lacks its signature.
bool FindFixedFileInfo(const uint8_t* block, size_t size, PeFixedFileInfo* info);

// The bytes FindFixedFileInfo needs at most.
constexpr size_t kFixedInfoBlockBytes = 40 + sizeof(PeFixedFileInfo);

}  // namespace zkexhand
