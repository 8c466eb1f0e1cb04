#include "notify/ManagerPath.h"

#include <cstring>

#include "base/PathSeparator.h"

namespace zkexhand {

namespace {

// True when the last character of text is a backslash. A trail byte of 0x5C after a lead
// byte (code page 932 and others) is part of a double-byte character, not a separator.
bool EndsInBackslash(const char* text, size_t length, LeadBytePredicate isLeadByte) {
    bool lastIsBackslash = false;
    for (size_t i = 0; i < length; ++i) {
        if (isLeadByte(static_cast<unsigned char>(text[i])) && i + 1 < length) {
            ++i;
            lastIsBackslash = false;
            continue;
        }
        lastIsBackslash = text[i] == '\\';
    }
    return lastIsBackslash;
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

}  // namespace

void CutToDirectory(char* fileName, LeadBytePredicate isLeadByte) {
    char* separator = const_cast<char*>(FindLastSeparator(fileName, isLeadByte));
    if (separator == nullptr) separator = fileName;
    *separator = '\0';
}

bool JoinLibraryPath(const char* directory, size_t length, char* out, size_t capacity,
                     LeadBytePredicate isLeadByte) {
    if (capacity != 0) out[0] = '\0';
    if (length == 0) return false;
    const size_t separator = EndsInBackslash(directory, length, isLeadByte) ? 0 : 1;
    const size_t nameLength = sizeof(kManagerLibraryName) - 1;
    // Subtract first: every term is known to fit what is left of the buffer.
    if (capacity <= nameLength + separator || length > capacity - 1 - nameLength - separator) return false;
    std::memcpy(out, directory, length);
    if (separator != 0) out[length] = '\\';
    std::memcpy(out + length + separator, kManagerLibraryName, nameLength + 1);
    return true;
}

bool IsAbsoluteDirectory(const char* entry, size_t length) {
    if (length >= 3) {
        const char drive = entry[0];
        const bool isLetter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
        if (isLetter && entry[1] == ':' && IsSeparator(entry[2])) return true;
    }
    return length >= 3 && IsSeparator(entry[0]) && IsSeparator(entry[1]);
}

bool NextListEntry(const char** cursor, const char** begin, size_t* length) {
    const char* p = *cursor;
    while (*p == ';') ++p;
    if (*p == '\0') {
        *cursor = p;
        return false;
    }
    *begin = p;
    while (*p != '\0' && *p != ';') ++p;
    *length = static_cast<size_t>(p - *begin);
    *cursor = p;
    return true;
}

}  // namespace zkexhand
