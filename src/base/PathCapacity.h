#pragma once

#include <cstddef>

namespace zkexhand {

// Paths and module file names live in fixed arrays of MAX_PATH bytes: at most 259
// characters and the terminator.
constexpr size_t kPathCapacity = 260;

}  // namespace zkexhand
