#include "base/PathSeparator.h"

namespace zkexhand {

const char* FindLastSeparator(const char* path, LeadBytePredicate isLeadByte) {
    const char* lastBackslash = nullptr;
    const char* lastSlash = nullptr;
    for (const char* p = path; *p != '\0'; ++p) {
        if (isLeadByte(static_cast<unsigned char>(*p))) {
            if (p[1] == '\0') break;  // a lead byte cut off by the end has no trail to skip
            ++p;
            continue;
        }
        if (*p == '\\')
            lastBackslash = p;
        else if (*p == '/')
            lastSlash = p;
    }
    return lastBackslash != nullptr ? lastBackslash : lastSlash;
}

}  // namespace zkexhand
