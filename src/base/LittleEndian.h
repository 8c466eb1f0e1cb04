#pragma once

#include <cstdint>

namespace zkexhand {

// The little-endian values at bytes, which need not be aligned (code and damaged files
// rarely are), whatever the host's byte order.
inline uint16_t Load16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

inline uint32_t Load32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace zkexhand
