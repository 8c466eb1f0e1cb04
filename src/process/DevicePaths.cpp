#include "process/DevicePaths.h"

namespace zkexhand {

namespace {

// Device names are compared without regard to ASCII case, as the object manager does.
uint16_t Folded(uint16_t unit) {
    return unit >= 'a' && unit <= 'z' ? static_cast<uint16_t>(unit - 'a' + 'A') : unit;
}

bool StartsWith(const uint16_t* text, size_t length, const char* prefix) {
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i >= length || Folded(text[i]) != Folded(static_cast<uint16_t>(prefix[i]))) return false;
    }
    return true;
}

bool IsLetter(uint16_t unit) {
    return Folded(unit) >= 'A' && Folded(unit) <= 'Z';
}

// head (headLength units) then rest into path; false when it does not fit, rest is empty or
// a NUL is found.
bool Compose(const uint16_t* head, size_t headLength, const uint16_t* rest, size_t restLength,
             uint16_t (&path)[kWidePathCapacity], size_t* pathLength) {
    if (restLength == 0 || headLength >= kWidePathCapacity || restLength >= kWidePathCapacity - headLength)
        return false;
    for (size_t i = 0; i < headLength; ++i) path[i] = head[i];
    for (size_t i = 0; i < restLength; ++i) {
        if (rest[i] == 0) return false;
        path[headLength + i] = rest[i];
    }
    path[headLength + restLength] = 0;
    *pathLength = headLength + restLength;
    return true;
}

}  // namespace

bool DevicePathTable::Add(char letter, const uint16_t* name, size_t length) {
    if (letter < 'A' || letter > 'Z' || length == 0 || length >= kNameCapacity) return false;
    Drive& drive = drives_[letter - 'A'];
    for (size_t i = 0; i < length; ++i) drive.name[i] = name[i];
    drive.length = length;
    return true;
}

void DevicePathTable::Clear() {
    for (Drive& drive : drives_) drive.length = 0;
}

bool DevicePathTable::ToDosPath(const uint16_t* native, size_t length, uint16_t (&path)[kWidePathCapacity],
                                size_t* pathLength) const {
    // "\??\X:\rest": already in DOS form behind the prefix.
    if (StartsWith(native, length, "\\??\\") && length > 7 && IsLetter(native[4]) && native[5] == ':' &&
        native[6] == '\\') {
        return Compose(native + 4, 3, native + 7, length - 7, path, pathLength);
    }
    // "\??\UNC\server\rest": a share, "\\server\rest".
    if (StartsWith(native, length, "\\??\\UNC\\")) {
        static const uint16_t kShare[] = {'\\', '\\'};
        return Compose(kShare, 2, native + 8, length - 8, path, pathLength);
    }
    // "\Device\Mup\server\rest": a share as Windows names its mapping, "\\server\rest".
    if (StartsWith(native, length, "\\Device\\Mup\\")) {
        static const uint16_t kShare[] = {'\\', '\\'};
        return Compose(kShare, 2, native + 12, length - 12, path, pathLength);
    }
    // A volume's device name, whole: "\Device\HarddiskVolume1" must not take "...Volume10\".
    for (size_t letter = 0; letter < 26; ++letter) {
        const Drive& drive = drives_[letter];
        if (drive.length == 0 || length <= drive.length + 1 || native[drive.length] != '\\') continue;
        bool same = true;
        for (size_t i = 0; i < drive.length && same; ++i) same = Folded(native[i]) == Folded(drive.name[i]);
        if (!same) continue;
        const uint16_t head[] = {static_cast<uint16_t>('A' + letter), ':', '\\'};
        return Compose(head, 3, native + drive.length + 1, length - drive.length - 1, path, pathLength);
    }
    return false;
}

}  // namespace zkexhand
