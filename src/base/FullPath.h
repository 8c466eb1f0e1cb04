#pragma once

#include <cstddef>

namespace zkexhand {

// A Windows path made full, as the system's own full-path call would make it but without its
// allocations: '/' taken as '\', "." dropped, each ".." taking away the part before it but
// never the drive or the UNC server and share; a relative path is taken from current (a full
// path), a path from the root ("\dir") from current's drive. Platform-free, over any character
// type. Refused (0): a drive-relative path ("C:dir"), a UNC path without a share, a relative
// path under a current folder that is no drive's, a path with nothing after its root, or a
// result of capacity characters or more. Else out holds the path, terminated, and its length
// is returned.
template <typename Char>
size_t MakeFullPath(const Char* given, size_t givenLength, const Char* current, size_t currentLength,
                    Char* out, size_t capacity) {
    const auto isSeparator = [](Char c) { return c == Char('\\') || c == Char('/'); };
    const bool unc = givenLength >= 2 && isSeparator(given[0]) && isSeparator(given[1]);
    const bool drive = givenLength >= 3 && given[1] == Char(':') && isSeparator(given[2]);
    const bool fromRoot = !unc && givenLength >= 1 && isSeparator(given[0]);
    if (!unc && !drive && givenLength >= 2 && given[1] == Char(':')) return 0;
    size_t length = 0;
    // A part's character needs room for the terminator after it; the separator after a part
    // does not, as the last one becomes the terminator.
    const auto put = [&](Char c) {
        if (length + (isSeparator(c) ? 0 : 1) >= capacity) return false;
        out[length++] = isSeparator(c) ? Char('\\') : c;
        return true;
    };
    size_t at = 0;
    size_t floor = 0;  // what ".." never takes away
    if (unc) {
        put(Char('\\'));
        put(Char('\\'));
        at = 2;
        for (int part = 0; part < 2; ++part) {  // server, then share
            while (at < givenLength && isSeparator(given[at])) ++at;
            if (at == givenLength) return 0;
            while (at < givenLength && !isSeparator(given[at])) {
                if (!put(given[at++])) return 0;
            }
            if (!put(Char('\\'))) return 0;
        }
    } else if (drive) {
        for (; at < 3; ++at) put(given[at]);
    } else {
        if (currentLength < 3 || current[1] != Char(':') || !isSeparator(current[2])) return 0;
        for (size_t i = 0; i < (fromRoot ? 3 : currentLength); ++i) {
            if (!put(current[i])) return 0;
        }
        if (!isSeparator(out[length - 1]) && !put(Char('\\'))) return 0;
    }
    floor = unc ? length : 3;
    while (at < givenLength) {
        while (at < givenLength && isSeparator(given[at])) ++at;
        const size_t begin = at;
        while (at < givenLength && !isSeparator(given[at])) ++at;
        const size_t part = at - begin;
        if (part == 0 || (part == 1 && given[begin] == Char('.'))) continue;
        if (part == 2 && given[begin] == Char('.') && given[begin + 1] == Char('.')) {
            if (length > floor) --length;  // the separator after the part
            while (length > floor && out[length - 1] != Char('\\')) --length;
            continue;
        }
        for (size_t i = 0; i < part; ++i) {
            if (!put(given[begin + i])) return 0;
        }
        if (!put(Char('\\'))) return 0;
    }
    if (length <= floor) return 0;
    --length;  // a file's path ends in its name, not in a separator
    out[length] = Char(0);
    return length;
}

}  // namespace zkexhand
