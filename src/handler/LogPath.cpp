/*
 * Turns an application name and the host executable's path into the path of a log beside that
 * executable. MakeLogPath takes the folder from the host path and has MakeLogFileName clean the
 * name, then adds the extension and writes the joined path only if it fits whole. CopyAppName
 * merely cuts a name to size and replaces no characters. The code keeps no state, and the
 * lead-byte test is passed in, so double-byte text is walked by the caller's rules.
 */
#include "handler/LogPath.h"

#include <cstring>

#include "base/PathSeparator.h"

namespace zkexhand {

namespace {

bool IsRefusedInFileName(unsigned char byte) {
    return byte < 0x20 || std::strchr("\\/:*?\"<>|", byte) != nullptr;
}

char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether name, up to its first dot and without the spaces before it, is a device name: the
// system opens the device for such a file name whatever its extension.
bool IsDeviceName(const char* name) {
    size_t length = 0;
    while (name[length] != '\0' && name[length] != '.') ++length;
    while (length > 0 && name[length - 1] == ' ') --length;
    char upper[5] = {};
    // Must precede the copy: upper holds four characters and its terminator. "nul .txt" stops at
    // the dot with length 4, loses the space and matches as "NUL".
    if (length < 3 || length > 4) return false;
    for (size_t i = 0; i < length; ++i) upper[i] = AsciiUpper(name[i]);
    if (length == 3) {
        constexpr const char* kDevices[] = {"CON", "PRN", "AUX", "NUL"};
        for (const char* device : kDevices) {
            if (std::strcmp(upper, device) == 0) return true;
        }
        return false;
    }
    const bool numbered = std::strncmp(upper, "COM", 3) == 0 || std::strncmp(upper, "LPT", 3) == 0;
    return numbered && upper[3] >= '0' && upper[3] <= '9';
}

}  // namespace

void CopyAppName(const char* appName, char* out, size_t capacity, LeadBytePredicate isLeadByte) {
    if (capacity == 0) return;
    const char* name = appName != nullptr ? appName : kDefaultAppName;
    size_t length = 0;
    while (name[length] != '\0') {
        // A lead byte right before the terminator counts as one byte, so the scan cannot step past
        // the end.
        const size_t unit =
            isLeadByte(static_cast<unsigned char>(name[length])) && name[length + 1] != '\0' ? 2 : 1;
        if (length + unit > capacity - 1) break;
        length += unit;
    }
    std::memcpy(out, name, length);
    out[length] = '\0';
}

void MakeLogFileName(const char* appName, char* out, size_t capacity, LeadBytePredicate isLeadByte) {
    if (capacity == 0) return;
    size_t at = 0;
    if (IsDeviceName(appName) && capacity > 1) out[at++] = '_';
    size_t kept = 0;  // where the trailing dots and spaces begin
    for (size_t i = 0; appName[i] != '\0' && at < capacity - 1;) {
        const auto byte = static_cast<unsigned char>(appName[i]);
        // Pairs are copied unexamined, since a trail byte can have the value of a backslash or
        // '|'.
        if (isLeadByte(byte) && appName[i + 1] != '\0') {
            if (at + 2 > capacity - 1) break;
            out[at++] = appName[i++];
            out[at++] = appName[i++];
            kept = at;
            continue;
        }
        out[at++] = IsRefusedInFileName(byte) ? '_' : appName[i];
        if (byte != '.' && byte != ' ') kept = at;
        ++i;
    }
    // For "a. ." kept stays 1 while at reaches 4, giving "a___"; inner dots, as in "a.b", survive.
    for (size_t i = kept; i < at; ++i) out[i] = '_';
    out[at] = '\0';
}

bool MakeLogPath(const char* hostPath, const char* appName, char* out, size_t capacity,
                 const CodePageCase& rules) {
    if (capacity == 0) return false;
    out[0] = '\0';
    if (hostPath == nullptr || appName == nullptr) return false;
    const char* separator = FindLastSeparator(hostPath, rules.isLeadByte);
    if (separator == nullptr) return false;
    // Room for the name, a '_' and the extension.
    char name[kPathCapacity + sizeof(kLogExtension) + 1];
    MakeLogFileName(appName, name, kPathCapacity, rules.isLeadByte);
    size_t nameLength = std::strlen(name);
    std::memcpy(name + nameLength, kLogExtension, sizeof(kLogExtension));
    // Never the executable's own file, whatever it is called.
    if (ComparePathNoCase(name, separator + 1, rules) == 0) {
        name[nameLength++] = '_';
        // Writes the extension again one byte later, terminator included: "Quorvel.ZKE" becomes
        // "Quorvel_.ZKE".
        std::memcpy(name + nameLength, kLogExtension, sizeof(kLogExtension));
    }
    const size_t directoryLength = static_cast<size_t>(separator - hostPath) + 1;
    const size_t fileLength = nameLength + sizeof(kLogExtension) - 1;
    // The directory is tested first so that the second subtraction cannot wrap below zero.
    if (directoryLength > capacity - 1 || fileLength > capacity - 1 - directoryLength) return false;
    std::memcpy(out, hostPath, directoryLength);
    std::memcpy(out + directoryLength, name, fileLength + 1);
    return true;
}

}  // namespace zkexhand
