// Native build: there is no version library, so every block reads as one without a root
// value and yields an empty record. The walk that finds the blocks runs all the same.
#include "image/VersionInfo.h"

namespace zkexhand {

bool VersionInfo::QueryValue(const char*, const void**, uint32_t*) const {
    return false;
}

}  // namespace zkexhand
