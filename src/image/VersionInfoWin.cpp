#include <windows.h>

#include "image/VersionInfo.h"

namespace zkexhand {

// VerQueryValueA takes the block as const but writes into it: the narrow form of a string
// value goes into the room behind the block (see BufferSizeFor).
bool VersionInfo::QueryValue(const char* subBlock, const void** value, uint32_t* length) const {
    void* found = nullptr;
    UINT foundLength = 0;
    if (VerQueryValueA(buffer_, subBlock, &found, &foundLength) == 0 || found == nullptr) return false;
    *value = found;
    *length = foundLength;
    return true;
}

}  // namespace zkexhand
