/*
 * Reads the "Version data" blocks, one per module, and checks every line against fixed lists of
 * keys, flags and values. ReadVersions walks the section up to its empty line and hands each block
 * to ReadVersionBlock, which goes through the path, the keys, the two version numbers, the flags,
 * the operating system and the file type in that order. Lines are kept as printed, not decoded,
 * and HasLine looks them up later. A cut line may end a block early, which still counts as a good
 * read.
 */
#include <iterator>

#include "reader/BodySections.h"
#include "reader/LineMatch.h"

namespace zkexhand::sections {

namespace {

// The order matters: ReadVersionBlock searches forward only, so a key may be left out but not
// repeated or moved up. The same holds for kFlags.
const char* const kVersionKeys[] = {"CompanyName",    "FileDescription", "FileVersion",      "InternalName",
                                    "LegalCopyright", "LegalTrademarks", "OriginalFilename", "ProductName",
                                    "ProductVersion", "Comments",        "PrivateBuild",     "SpecialBuild"};
const char* const kFlags[] = {"Debug Info",        "Dynamically Created", "Patched File",
                              "Pre-release build", "Private Build",       "Special Build"};
const char* const kOperatingSystems[] = {"16-bit Windows",
                                         "16-bit Presentation Manager",
                                         "32-bit Presentation Manager",
                                         "Win32 API",
                                         "MS-DOS",
                                         "16-bit Windows running on MS-DO",
                                         "Win32 API running on MS-DOS",
                                         "16-bit OS/2",
                                         "16-bit Presentation Manager running on 16-bit OS/2",
                                         "32-bit OS/2",
                                         "2-bit Presentation Manager running on 32-bit OS/2",
                                         "Windows NT",
                                         "Win32 API running on Windows NT",
                                         "Unknown"};
const char* const kFileTypes[] = {"Application",
                                  "DLL",
                                  "Printer Device Driver",
                                  "Keyboard Device Driver",
                                  "Language Device Driver",
                                  "Display Device Driver",
                                  "Mouse Device Driver",
                                  "Network Device Driver",
                                  "System Device Driver",
                                  "Installable Device Driver",
                                  "Sound Driver",
                                  "Communications Device Driver",
                                  "Unknown driver type",
                                  "Raster Font",
                                  "Vector Font",
                                  "TrueType Font",
                                  "Unknown font type",
                                  "Virtual Device",
                                  "Static-Link Library",
                                  "Unknown"};

template <size_t N>
bool IsOneOf(std::string_view text, const char* const (&list)[N]) {
    // Compares whole texts, case included; a mere prefix of an entry does not match.
    for (const char* entry : list) {
        if (text == entry) return true;
    }
    return false;
}

// "    <letters>: <value>": the key, or empty when the line is not of that form.
std::string_view KeyOf(std::string_view line) {
    if (!StartsWith(line, "    ")) return {};
    size_t at = 4;
    while (at < line.size() && ((line[at] >= 'A' && line[at] <= 'Z') || (line[at] >= 'a' && line[at] <= 'z')))
        ++at;
    if (at == 4 || line.substr(at, 2) != ": ") return {};
    return line.substr(4, at - 4);
}

// "    (File|Product) Version %u.%u.%u.%u"
bool IsVersionLine(std::string_view line, std::string_view which) {
    LineMatch m(line);
    if (!m.Literal("    ") || !m.Literal(which) || !m.Literal(" Version ")) return false;
    const std::string_view rest = m.Rest();
    // digits counts the figures since the last dot, so "1..2.3" fails at its second dot and
    // "1.2.3." at the end. The size of the numbers is not checked.
    size_t dots = 0, digits = 0;
    for (const char c : rest) {
        if (c == '.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            ++digits;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

// One module's block: the path, key lines in key order, then the fixed information group. A
// cut may stand after any line; the block ends there and the next block may follow.
bool ReadVersionBlock(BodyCursor& in, ReportBody* body, VersionBlock* block) {
    // True when a cut line ended the block. The steps below then return true at once, as the lines
    // that would follow are missing, not wrong.
    auto cut = [&] { return TakeCut(in, "version data", body, &block->cut) && block->cut; };
    const std::string_view path = in.Line();
    // Exactly two spaces lead a path; a third blank would make it an indented line of a block. The
    // length is tested first so that path[2] exists.
    if (path.size() < 3 || path.substr(0, 2) != "  " || path[2] == ' ' || path[2] == '\t')
        return in.Fail("module path line expected");
    block->path = std::string(path.substr(2));
    in.Next();
    auto take = [&] {
        block->lines.emplace_back(in.Line());
        in.Next();
    };
    if (cut()) return true;
    size_t nextKey = 0;
    for (std::string_view key = KeyOf(in.Line());
         !in.AtEnd() && !key.empty() && !StartsWith(in.Line(), "    File Version ") &&
         !StartsWith(in.Line(), "    Product Version ");
         key = KeyOf(in.Line())) {
        // After "FileVersion" nextKey is 3: "ProductName" is found at 7 and moves it to 8, and a
        // "CompanyName" after that fails.
        size_t index = nextKey;
        while (index < std::size(kVersionKeys) && key != kVersionKeys[index]) ++index;
        if (index == std::size(kVersionKeys)) return in.Fail("a version key out of order or unknown");
        nextKey = index + 1;
        take();
        if (cut()) return true;
    }
    // A line with less indent is the next module's path or the end of the section. Anything else
    // here has to start the fixed information, which is then read in full unless a cut ends it.
    if (in.AtEnd() || !StartsWith(in.Line(), "    ")) return true;  // no fixed information
    if (!IsVersionLine(in.Line(), "File")) return in.Fail("File Version line expected");
    take();
    if (cut()) return true;
    if (!IsVersionLine(in.Line(), "Product")) return in.Fail("Product Version line expected");
    take();
    if (cut()) return true;
    size_t nextFlag = 0;
    for (;;) {
        const std::string_view line = in.Line();
        // The last ": " splits the line: "    Debug Info: Yes" gives "    Debug Info" and "Yes".
        // With no ": " the value is empty and the loop ends.
        const std::string_view key = line.substr(0, line.rfind(": "));
        const std::string_view value =
            line.rfind(": ") == std::string_view::npos ? "" : line.substr(line.rfind(": ") + 2);
        // A line that is no flag with "Yes" or "No" leaves the loop and is judged as the
        // Destination OS line. Only a known flag can reach the order check below, so "Debug Info"
        // after "Patched File" gets its own message.
        if (!StartsWith(key, "    ") || !IsOneOf(key.substr(4), kFlags) || (value != "Yes" && value != "No"))
            break;
        while (nextFlag < std::size(kFlags) && key.substr(4) != kFlags[nextFlag]) ++nextFlag;
        if (nextFlag == std::size(kFlags)) return in.Fail("flag lines out of order");
        ++nextFlag;
        take();
        if (cut()) return true;
    }
    static const std::string_view kOs = "    Destination OS: ";
    if (!StartsWith(in.Line(), kOs) || !IsOneOf(in.Line().substr(kOs.size()), kOperatingSystems))
        return in.Fail("Destination OS line expected");
    take();
    if (cut()) return true;
    static const std::string_view kType = "    File Type: ";
    if (!StartsWith(in.Line(), kType) || !IsOneOf(in.Line().substr(kType.size()), kFileTypes))
        return in.Fail("File Type line expected");
    take();
    // A cut line right after the last line still belongs to this block. Left to ReadVersions, it
    // would not set the block's cut.
    return TakeCut(in, "version data", body, &block->cut);
}

}  // namespace

bool ReadVersions(BodyCursor& in, ReportBody* body) {
    while (!in.AtEnd() && !in.Line().empty()) {
        bool cut = false;
        // A cut found here comes before any path, so there is no block to mark.
        if (!TakeCut(in, "version data", body, &cut)) return false;
        // The block faulted before its path line, or the section's skip line ended it.
        if (cut || in.AtEnd() || in.Line().empty()) continue;
        body->versions.emplace_back();
        if (!ReadVersionBlock(in, body, &body->versions.back())) return false;
    }
    return true;
}

}  // namespace zkexhand::sections

namespace zkexhand {

// The line must be given as printed, with its four leading spaces. The module path is not among
// the lines.
bool VersionBlock::HasLine(const std::string& line) const {
    for (const std::string& l : lines) {
        if (l == line) return true;
    }
    return false;
}

}  // namespace zkexhand
