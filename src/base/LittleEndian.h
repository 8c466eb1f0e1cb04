#pragma once

#include <cstdint>

namespace zkexhand {

// The 32-bit little-endian value at bytes, which need not be aligned (code and damaged
// files rarely are), whatever the host's byte order.
inline uint32_t Load32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace zkexhand
