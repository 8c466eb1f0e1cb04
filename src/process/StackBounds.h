#pragma once

#include <cstdint>

namespace zkexhand {

// The crashed thread's stack as its thread information block described it at the crash:
// [limit, base), base one past the highest byte. Both 0 when it is not known.
struct StackBounds {
    uint32_t limit;
    uint32_t base;
};

}  // namespace zkexhand
