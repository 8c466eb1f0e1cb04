/*
 * Fills caller-owned buffers without allocating: a name too long is cut, while a path too long is
 * refused.
 */
#include "handler/LogPath.h"

#include <cstring>

#include "base/PathSeparator.h"

namespace zkexhand {

void CopyAppName(const char* appName, char* out, size_t capacity, LeadBytePredicate isLeadByte) {
    if (capacity == 0) return;
    const char* name = appName != nullptr ? appName : kDefaultAppName;
    size_t length = 0;
    while (name[length] != '\0') {
        // A lead byte just before the terminator counts as one byte, so the scan cannot step past
        // the end.
        const size_t unit =
            isLeadByte(static_cast<unsigned char>(name[length])) && name[length + 1] != '\0' ? 2 : 1;
        // With capacity 4, two single bytes then a double-byte character stop at length 2, since 2
        // + 2 > 3.
        if (length + unit > capacity - 1) break;
        length += unit;
    }
    std::memcpy(out, name, length);
    out[length] = '\0';
}

bool MakeLogPath(const char* hostPath, const char* appName, char* out, size_t capacity,
                 LeadBytePredicate isLeadByte) {
    if (capacity == 0) return false;
    out[0] = '\0';
    if (hostPath == nullptr || appName == nullptr) return false;
    const char* separator = FindLastSeparator(hostPath, isLeadByte);
    if (separator == nullptr) return false;
    const size_t directoryLength = static_cast<size_t>(separator - hostPath) + 1;
    const size_t nameLength = std::strlen(appName);
    const size_t extensionLength = sizeof(kLogExtension) - 1;
    // Subtracting in this order cannot wrap, as each test runs only once the earlier parts fit.
    // Capacity 16 with directory 7 and name 4 leaves exactly 4 for the extension.
    if (directoryLength > capacity - 1 || nameLength > capacity - 1 - directoryLength ||
        extensionLength > capacity - 1 - directoryLength - nameLength) {
        return false;
    }
    std::memcpy(out, hostPath, directoryLength);
    std::memcpy(out + directoryLength, appName, nameLength);
    // The extra byte copied is the terminator of the whole path.
    std::memcpy(out + directoryLength + nameLength, kLogExtension, extensionLength + 1);
    return true;
}

}  // namespace zkexhand
