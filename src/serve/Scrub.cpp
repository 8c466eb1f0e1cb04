#include "serve/Scrub.h"

#include <algorithm>

#include "base/ReportFormat.h"
#include "triage/ReportQueries.h"

namespace zkexhand {

namespace {

constexpr char kUserName[] = "USER";
constexpr uint32_t kUndeclared = 0;  // no code page is 0

bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

bool InRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Whether the byte opens a two-byte character in the code page, whose second byte may be any
// byte from 0x40 on, a backslash among them: the double-byte ANSI code pages of Windows. In
// every other one (UTF-8 included) a byte below 0x80 is always a character of its own. A report
// that declares none (one cut before its System section) is read as if in any double-byte one:
// a name that ends in a letter such as 0xE9 then takes the folder after it too, which only
// removes more.
bool IsLeadByte(unsigned char byte, uint32_t codePage) {
    switch (codePage) {
        case kUndeclared:
            return InRange(byte, 0x81, 0xFE);
        case 932:
            return InRange(byte, 0x81, 0x9F) || InRange(byte, 0xE0, 0xFC);
        case 936:
        case 949:
        case 950:
            return InRange(byte, 0x81, 0xFE);
        case 1361:
            return InRange(byte, 0x84, 0xD3) || InRange(byte, 0xD8, 0xDE) || InRange(byte, 0xE0, 0xF9);
        default:
            return false;
    }
}

// The bytes of the character at text[at]: two for a lead byte with a byte after it, else one.
size_t CharLength(std::string_view text, size_t at, uint32_t codePage) {
    return IsLeadByte(static_cast<unsigned char>(text[at]), codePage) && at + 1 < text.size() ? 2u : 1u;
}

// The end of the path segment that starts at text[at]: the next separator, quote or line end
// outside a two-byte character, or the text's end.
size_t SegmentEnd(std::string_view text, size_t at, uint32_t codePage) {
    while (at < text.size()) {
        const char c = text[at];
        if (IsSeparator(c) || c == '"' || c == '\r' || c == '\n') return at;
        at += CharLength(text, at, codePage);
    }
    return at;
}

// The length of the segment at folded[at] with its separator when it is one of names (folded),
// else 0. A name ending in '~' stands for the 8.3 short form, the digits of its tail any.
size_t NamedSegment(const std::string& folded, size_t at, std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) {
        if (folded.compare(at, name.size(), name) != 0) continue;
        size_t end = at + name.size();
        if (name.back() == '~') {
            const size_t digits = end;
            while (end < folded.size() && folded[end] >= '0' && folded[end] <= '9') ++end;
            if (end == digits) continue;
        }
        if (end < folded.size() && IsSeparator(folded[end])) return end + 1 - at;
    }
    return 0;
}

// Where the user's name starts in the path that starts at folded[at], npos when it is not a
// profile path. The name is the segment after the profile folder, whatever its form: the long
// name, its 8.3 short form (NAME~1), the folder's short form (DOCUME~1); the folders after it
// (LOCALS~1) are the system's. On a share only the shares that hold users' folders by their
// names count (home, homes, users, profiles, each also as a hidden share with '$'): other
// shares' first folder is a project or a department as often as a person.
size_t NameAt(const std::string& folded, size_t at, uint32_t codePage) {
    if (at + 3 <= folded.size() && IsLetter(folded[at]) && folded[at + 1] == ':' &&
        IsSeparator(folded[at + 2])) {
        const size_t folder = NamedSegment(folded, at + 3, {"users", "documents and settings", "docume~"});
        return folder == 0 ? std::string_view::npos : at + 3 + folder;
    }
    if (at + 2 <= folded.size() && IsSeparator(folded[at]) && folded[at + 1] == folded[at]) {
        const size_t server = SegmentEnd(folded, at + 2, codePage);
        if (server == at + 2 || server >= folded.size() || folded[server] != folded[at])
            return std::string_view::npos;
        const size_t share =
            NamedSegment(folded, server + 1,
                         {"home", "home$", "homes", "homes$", "users", "users$", "profiles", "profiles$"});
        return share == 0 ? std::string_view::npos : server + 1 + share;
    }
    return std::string_view::npos;
}

std::string ScrubProfilePaths(std::string_view text, uint32_t codePage) {
    const std::string folded = FoldCase(text);
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t at = 0; at < text.size();) {
        // A path starts at a drive letter or at a share's two separators, never inside a
        // two-byte character nor at the second separator of a share. A drive letter after
        // another letter is taken too: scrubbing a word that only looks like a path costs
        // nothing, and the letter before may be the second byte of a character.
        const bool start =
            IsLetter(text[at]) || (IsSeparator(text[at]) && (at == 0 || !IsSeparator(text[at - 1])));
        const size_t name = start ? NameAt(folded, at, codePage) : std::string_view::npos;
        if (name == std::string_view::npos) {
            at += CharLength(text, at, codePage);
            continue;
        }
        const size_t end = SegmentEnd(text, name, codePage);
        if (end > name) {
            out.append(text.substr(copied, name - copied));
            out += kUserName;
            copied = end;
        }
        at = end > name ? end : name;
    }
    out.append(text.substr(copied));
    return out;
}

// The program of a command line: a quoted first word with its quotes, else the first word.
size_t ProgramLength(std::string_view line) {
    if (!line.empty() && line[0] == '"') {
        const size_t close = line.find('"', 1);
        return close == std::string_view::npos ? line.size() : close + 1;
    }
    const size_t space = line.find(' ');
    return space == std::string_view::npos ? line.size() : space;
}

// The value of a fact of the System section ("Command line"), [*begin, *end) of text; false
// when the report has none.
bool SystemFact(std::string_view text, std::string_view name, size_t* begin, size_t* end) {
    const std::string_view systemOpening(kSystemOpening.text);
    const size_t system = text.find(systemOpening);
    if (system == std::string_view::npos) return false;
    const std::string line = "\r\n    " + std::string(name) + ": ";
    const size_t at = text.find(line, system + systemOpening.size() - 2);
    if (at == std::string_view::npos) return false;
    *begin = at + line.size();
    *end = std::min(text.find("\r\n", *begin), text.size());
    return true;
}

// The ANSI code page the report declares, kUndeclared when it names none.
uint32_t DeclaredCodePage(std::string_view text) {
    size_t begin = 0, end = 0;
    if (!SystemFact(text, "Code page", &begin, &end) || begin == end || end - begin > 5) return kUndeclared;
    uint32_t codePage = 0;
    for (size_t at = begin; at < end; ++at) {
        if (text[at] < '0' || text[at] > '9') return kUndeclared;
        codePage = codePage * 10 + static_cast<uint32_t>(text[at] - '0');
    }
    return codePage;
}

std::string ScrubCommandLine(std::string text) {
    size_t value = 0, valueEnd = 0;
    if (!SystemFact(text, "Command line", &value, &valueEnd)) return text;
    const size_t keep = ProgramLength(std::string_view(text).substr(value, valueEnd - value));
    text.erase(value + keep, valueEnd - value - keep);
    return text;
}

}  // namespace

std::string ScrubPrivate(std::string_view report) {
    return ScrubCommandLine(ScrubProfilePaths(report, DeclaredCodePage(report)));
}

}  // namespace zkexhand
