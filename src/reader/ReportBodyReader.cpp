#include "reader/ReportBodyReader.h"

#include <iterator>

#include "base/ReportFormat.h"
#include "reader/LineMatch.h"

namespace zkexhand {

namespace {

// A cursor over the body lines that knows each line's number in the log.
class BodyCursor {
  public:
    BodyCursor(const std::vector<std::string_view>& lines, const std::vector<size_t>& offsets,
               size_t firstLine, std::string* error, bool keepDump)
        : keepDump(keepDump), lines_(lines), offsets_(offsets), firstLine_(firstLine), error_(error) {}
    const bool keepDump;
    bool failedAtEnd = false;  // the last failure was for want of lines
    bool AtEnd() const { return at_ >= lines_.size(); }
    std::string_view Line() const { return AtEnd() ? std::string_view() : lines_[at_]; }
    std::string_view Peek(size_t ahead) const {
        return at_ + ahead < lines_.size() ? lines_[at_ + ahead] : std::string_view();
    }
    void Next() { ++at_; }
    // Where the current line stands in the report's text.
    TextPlace Place() const {
        TextPlace place;
        place.line = kReportHeadLines + at_;
        if (at_ < offsets_.size()) {
            place.begin = offsets_[at_];
            place.end = place.begin + Line().size() + 2;
        }
        return place;
    }
    bool Fail(const std::string& what) {
        failedAtEnd = AtEnd();
        *error_ = "line " + std::to_string(firstLine_ + at_) + ": " + what + ": " + QuoteLine(Line());
        return false;
    }
    bool Expect(std::string_view line) {
        if (AtEnd() || Line() != line) return Fail("\"" + std::string(line) + "\" expected");
        Next();
        return true;
    }

  private:
    const std::vector<std::string_view>& lines_;
    const std::vector<size_t>& offsets_;
    size_t firstLine_;
    std::string* error_;
    size_t at_ = 0;
};

bool StartsWith(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}

bool IsCutLine(std::string_view line) {
    return StartsWith(line, "    (cut short");
}

// "    (%s skipped: the largest free block of address space is %u KiB)", the text before
// " skipped" not empty.
bool ReadRoomSkipLine(std::string_view text, const char* section, SkipLine* skip) {
    constexpr std::string_view kRoom = " skipped: the largest free block of address space is ";
    const size_t skipped = text.find(kRoom);
    if (skipped == std::string_view::npos || skipped == 0) return false;
    LineMatch size(text.substr(skipped + kRoom.size()));
    if (!size.Decimal(10, &skip->largestFreeKiB) || !size.Literal(" KiB") || !size.End()) return false;
    skip->section = section;
    skip->what = std::string(text.substr(0, skipped));
    skip->forRoom = true;
    return true;
}

// "    (%s skipped: the %s is held by thread %u)": both texts not empty; or the room's form.
bool ReadSkipLine(std::string_view line, const char* section, SkipLine* skip) {
    constexpr std::string_view kSkipped = " skipped: the ";
    constexpr std::string_view kHeld = " is held by thread ";
    if (!StartsWith(line, "    (") || line.empty() || line.back() != ')') return false;
    const std::string_view text = line.substr(5, line.size() - 6);
    if (ReadRoomSkipLine(text, section, skip)) return true;
    const size_t skipped = text.find(kSkipped);
    const size_t held = text.rfind(kHeld);
    if (skipped == std::string_view::npos || skipped == 0 || held == std::string_view::npos ||
        held <= skipped + kSkipped.size())
        return false;
    LineMatch thread(text.substr(held + kHeld.size()));
    if (!thread.Decimal(10, &skip->thread) || !thread.End()) return false;
    skip->section = section;
    skip->what = std::string(text.substr(0, skipped));
    skip->lock = std::string(text.substr(skipped + kSkipped.size(), held - skipped - kSkipped.size()));
    return true;
}

// "    (cut short by exception %08X at %08X)": the section being written faulted here.
// Skipped-part lines, which may stand where a cut line may, are taken first; the section
// goes on after them.
bool TakeCut(BodyCursor& in, const char* section, ReportBody* body, bool* taken) {
    *taken = false;
    for (SkipLine skip; !in.AtEnd() && ReadSkipLine(in.Line(), section, &skip); skip = SkipLine()) {
        body->skips.push_back(skip);
        in.Next();
    }
    if (in.AtEnd() || !IsCutLine(in.Line())) return true;
    LineMatch m(in.Line());
    CutLine cut{section, 0, 0};
    if (!m.Literal("    (cut short by exception ") || !m.Hex8(&cut.code) || !m.Literal(" at ") ||
        !m.Hex8(&cut.address) || !m.Literal(")") || !m.End())
        return in.Fail("cut line expected");
    body->cuts.push_back(cut);
    *taken = true;
    in.Next();
    return true;
}

bool IsLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// "(------>| {7}) ([0-9a-f]{8}) ((?:[0-9a-f]{2})+) +(\S.*)", or the one failure form
// "------> %08x " then whole bytes, "??", spaces and "???", 37 characters in all.
bool ReadListingLine(std::string_view line, bool first, ListingLine* entry) {
    LineMatch m(line);
    if (m.Literal("------> "))
        entry->marked = true;
    else if (!m.Literal("        "))
        return false;
    if (!m.LowerHex(8, &entry->address) || !m.Literal(" ")) return false;
    const std::string_view rest = m.Rest();
    size_t hex = 0;
    while (hex < rest.size() && IsLowerHex(rest[hex])) ++hex;
    const std::string_view bytes = rest.substr(0, hex - hex % 2);
    size_t at = hex;
    if (hex >= 2 && hex % 2 == 0 && at < rest.size() && rest[at] == ' ') {
        while (at < rest.size() && rest[at] == ' ') ++at;
        if (at < rest.size()) {
            entry->bytes = std::string(bytes);
            return true;
        }
    }
    // The failure form: the bytes that could be read, then "??" where the next could not.
    if (!entry->marked || !first || line.size() != 8 + 29) return false;
    at = bytes.size();
    if (rest.substr(at, 2) != "??") return false;
    at += 2;
    const size_t spaces = at;
    while (at < rest.size() && rest[at] == ' ') ++at;
    if (at == spaces || rest.substr(at) != "???") return false;
    entry->failed = true;
    entry->bytes = std::string(bytes);
    return true;
}

// One listing: lines until stop or a cut line (neither consumed), exactly one marked,
// addresses running on from instruction to instruction; a failure line only as the one marked
// line. A listing is written in one piece, so a cut never stands inside one.
bool ReadListing(BodyCursor& in, std::string_view stop, std::vector<ListingLine>* listing) {
    int marked = 0;
    while (!in.AtEnd() && in.Line() != stop && !IsCutLine(in.Line())) {
        ListingLine entry;
        if (!ReadListingLine(in.Line(), listing->empty(), &entry)) return in.Fail("listing line expected");
        if (!listing->empty()) {
            const ListingLine& previous = listing->back();
            if (previous.failed) return in.Fail("nothing may follow a failure line");
            if (entry.address != previous.address + previous.bytes.size() / 2) {
                return in.Fail("listing addresses do not run on");
            }
        }
        marked += entry.marked;
        listing->push_back(std::move(entry));
        in.Next();
    }
    if (listing->empty()) return in.Fail("a code listing expected");
    if (marked != 1)
        return in.Fail("a listing needs exactly one marked line, found " + std::to_string(marked));
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "      %08X  " then 16 cells ("XX ", "?? " or three spaces), "  |  " and the characters of
// the cells: printable bytes as themselves ('%' as "\%"), others '.', '?' and ' '.
bool ReadDumpLine(std::string_view line, uint32_t* address) {
    LineMatch m(line);
    if (!m.Literal("      ") || !m.Hex8(address) || !m.Literal("  ")) return false;
    const std::string_view rest = m.Rest();
    constexpr size_t kCells = 16 * 3;
    if (rest.size() < kCells + 5 || rest.substr(kCells, 5) != "  |  ") return false;
    const std::string_view column = rest.substr(kCells + 5);
    size_t at = 0;
    for (size_t i = 0; i < 16; ++i) {
        const std::string_view cell = rest.substr(3 * i, 3);
        std::string_view shown;
        char one[1];
        if (cell == "   ") {
            one[0] = ' ';
        } else if (cell == "?? ") {
            one[0] = '?';
        } else {
            const int high = HexValue(cell[0]), low = HexValue(cell[1]);
            if (high < 0 || low < 0 || cell[2] != ' ') return false;
            const int byte = high * 16 + low;
            if (byte == '%') {
                shown = "\\%";
            } else {
                one[0] = byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
            }
        }
        if (shown.empty()) shown = std::string_view(one, 1);
        if (column.substr(at, shown.size()) != shown) return false;
        at += shown.size();
    }
    return at == column.size();
}

// "      (%u more bytes of this frame not shown)"
bool ReadHiddenNote(std::string_view line, uint32_t* bytes) {
    LineMatch m(line);
    return m.Literal("      (") && m.Decimal(10, bytes) &&
           m.Literal(" more bytes of this frame not shown)") && m.End();
}

// Dump lines until the next frame or the version section; each character column must agree
// with its cells, and the lines follow each other 16 bytes apart. A dump cut to its bound
// ends in a note of the bytes left out.
bool ReadDump(BodyCursor& in, std::vector<std::string>* dump, uint32_t* hidden) {
    uint32_t expected = 0;
    size_t lines = 0;
    while (!in.AtEnd() && StartsWith(in.Line(), "      ")) {
        if (ReadHiddenNote(in.Line(), hidden)) {
            if (lines == 0) return in.Fail("a note of bytes not shown follows a dump");
            in.Next();
            return true;
        }
        uint32_t address = 0;
        if (!ReadDumpLine(in.Line(), &address)) {
            // Say which rule failed, as far as the line shows it.
            LineMatch m(in.Line());
            const bool shaped = m.Literal("      ") && m.Hex8(&address) && m.Literal("  ") &&
                                m.Rest().size() >= 53 && m.Rest().substr(48, 5) == "  |  ";
            return in.Fail(shaped ? "character column does not match the bytes" : "stack dump line expected");
        }
        if (address % 16 != 0) return in.Fail("a dump line starts at a multiple of 16");
        if (!dump->empty() && address != expected) return in.Fail("dump lines do not run on");
        expected = address + 16;
        ++lines;
        if (in.keepDump) dump->emplace_back(in.Line());
        in.Next();
    }
    return true;
}

// "    <label>: <name>+0x<hex>"
bool ReadNamedLine(std::string_view line, std::string_view label, std::string* name, uint32_t* offset) {
    if (!StartsWith(line, label)) return false;
    std::string_view text;
    if (!SplitNameOffset(line.substr(label.size()), &text, offset)) return false;
    *name = std::string(text);
    return true;
}

// One frame block. A cut may stand after any of its lines; the block and the walk end there.
bool ReadFrame(BodyCursor& in, ReportBody* body, StackFrame* frame) {
    auto cut = [&] { return TakeCut(in, "call stack", body, &frame->cut) && frame->cut; };
    LineMatch head(in.Line());
    if (!head.Hex8(&frame->address) || !head.Literal("  ") || !head.Hex8(&frame->frame) || !head.End())
        return in.Fail("frame line expected");
    in.Next();
    if (cut()) return true;
    if (!StartsWith(in.Line(), kFilenamePrefix) || in.Line().size() == std::size(kFilenamePrefix) - 1)
        return in.Fail("Filename line expected");
    frame->filename = std::string(in.Line().substr(std::size(kFilenamePrefix) - 1));
    in.Next();
    if (cut()) return true;
    LineMatch logical(in.Line());
    if (!logical.Literal(kLogicalAddressPrefix) || !logical.Hex(4, 8, &frame->section) ||
        !logical.Literal(":") || !logical.Hex8(&frame->offset) || !logical.End())
        return in.Fail("Logical Address line expected");
    frame->logicalAddressLine = in.Place();
    in.Next();
    if (cut()) return true;
    if (ReadNamedLine(in.Line(), "    Nearest symbol: ", &frame->symbol, &frame->symbolOffset)) {
        frame->hasSymbol = true;
        in.Next();
        if (cut()) return true;
    }
    if (ReadNamedLine(in.Line(), "    Nearest export: ", &frame->exportName, &frame->exportOffset)) {
        frame->hasExport = true;
        in.Next();
        if (cut()) return true;
    }
    if (!ReadListing(in, "    Stack Dump", &frame->listing)) return false;
    for (const ListingLine& line : frame->listing) {
        if (line.marked && line.address != frame->address)
            return in.Fail("the marked line is not the frame's address");
    }
    if (cut()) return true;
    if (!in.Expect("    Stack Dump")) return false;
    if (cut()) return true;
    if (!ReadDump(in, &frame->dump, &frame->dumpHidden)) return false;
    if (cut()) return true;
    LineMatch folded(in.Line());
    if (!in.AtEnd() && folded.Literal("    (the frame above repeats ") &&
        folded.Decimal(10, &frame->repeatsAfter) && folded.Literal(" more times)") && folded.End()) {
        in.Next();
        if (cut()) return true;
    }
    LineMatch bound(in.Line());
    if (!in.AtEnd() && bound.Literal("    (walk stopped at ") && bound.Decimal(10, &frame->walkStoppedAt) &&
        bound.Literal(" frames)") && bound.End()) {
        frame->walkStops = true;
        in.Next();
        return TakeCut(in, "call stack", body, &frame->cut);
    }
    LineMatch repeat(in.Line());
    if (!in.AtEnd() && repeat.Literal("    (the frame at ") && repeat.Hex8(&frame->repeatedFrame) &&
        repeat.Literal(" repeats: walk ended)") && repeat.End()) {
        frame->repeatEnds = true;
        in.Next();
        return TakeCut(in, "call stack", body, &frame->cut);
    }
    return true;
}

// "Address   Frame" and the frame blocks up to the empty line that ends the section, or up
// to a cut line. *cut tells which.
bool ReadFrames(BodyCursor& in, ReportBody* body, std::vector<StackFrame>* frames, bool* cut) {
    if (!in.Expect("Address   Frame")) return false;
    if (!TakeCut(in, "call stack", body, cut)) return false;
    while (!*cut && !in.AtEnd() && !in.Line().empty()) {
        frames->emplace_back();
        if (!ReadFrame(in, body, &frames->back())) return false;
        *cut = frames->back().cut;
        if (frames->back().repeatEnds && !*cut && !in.AtEnd() && !in.Line().empty())
            return in.Fail("the walk ended at the repeated frame");
        if (frames->back().walkStops && !*cut && !in.AtEnd() && !in.Line().empty())
            return in.Fail("the walk stopped at its bound");
    }
    return true;
}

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
    auto cut = [&] { return TakeCut(in, "version data", body, &block->cut) && block->cut; };
    const std::string_view path = in.Line();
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
        size_t index = nextKey;
        while (index < std::size(kVersionKeys) && key != kVersionKeys[index]) ++index;
        if (index == std::size(kVersionKeys)) return in.Fail("a version key out of order or unknown");
        nextKey = index + 1;
        take();
        if (cut()) return true;
    }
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
        const std::string_view key = line.substr(0, line.rfind(": "));
        const std::string_view value =
            line.rfind(": ") == std::string_view::npos ? "" : line.substr(line.rfind(": ") + 2);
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
    return TakeCut(in, "version data", body, &block->cut);
}

// The version blocks up to the empty line of the next section or the end of the report.
bool ReadVersions(BodyCursor& in, ReportBody* body) {
    while (!in.AtEnd() && !in.Line().empty()) {
        bool cut = false;
        if (!TakeCut(in, "version data", body, &cut)) return false;
        // The block faulted before its path line, or the section's skip line ended it.
        if (cut || in.AtEnd() || in.Line().empty()) continue;
        body->versions.emplace_back();
        if (!ReadVersionBlock(in, body, &body->versions.back())) return false;
    }
    return true;
}

// "%08X  %04X:%08X  <module>", then "  <name>+0x<hex>" when a name was found: a return address
// as the stack scan and the cause name it. Module names can hold spaces, even two in a row,
// so the name is taken from the end of the line: after the last "  " before the last "+0x".
bool ParseCodePlace(std::string_view text, ScanLine* line) {
    LineMatch m(text);
    if (!m.Hex8(&line->value) || !m.Literal("  ") || !m.Hex(4, 8, &line->section) || !m.Literal(":") ||
        !m.Hex8(&line->offset) || !m.Literal("  "))
        return false;
    const std::string_view rest = m.Rest();
    if (rest.empty()) return false;
    const size_t plus = rest.rfind("+0x");
    const size_t gap =
        plus == std::string_view::npos || plus < 2 ? std::string_view::npos : rest.rfind("  ", plus - 1);
    std::string_view name;
    if (gap != std::string_view::npos && gap > 0 &&
        SplitNameOffset(rest.substr(gap + 2), &name, &line->nameOffset)) {
        line->module = std::string(rest.substr(0, gap));
        line->hasName = true;
        line->name = std::string(name);
    } else {
        line->module = std::string(rest);
    }
    return true;
}

bool ParseScanLine(std::string_view text, ScanLine* line) {
    LineMatch m(text);
    return m.Hex8(&line->stackAddress) && m.Literal("  ") && ParseCodePlace(m.Rest(), line);
}

// "    (ESP %08X is outside the thread's stack)"
bool IsEspOutsideNote(std::string_view text) {
    LineMatch m(text);
    uint32_t esp = 0;
    return m.Literal("    (ESP ") && m.Hex8(&esp) && m.Literal(" is outside the thread's stack)") && m.End();
}
// "<text> (<file>:<line>)" at the end of a line: the line number in decimal.
bool EndsWithFileLine(std::string_view text) {
    if (text.size() < 5 || text.back() != ')') return false;
    const size_t colon = text.rfind(':');
    const size_t open = text.rfind(" (", colon);
    if (colon == std::string_view::npos || open == std::string_view::npos) return false;
    const std::string_view number = text.substr(colon + 1, text.size() - colon - 2);
    uint32_t line = 0;
    LineMatch m(number);
    return number == "0" || (m.Decimal(10, &line) && m.End());
}

// One line of the Cause section (the four spaces included). A thrown type's what() and
// throw place follow its line, in that order.
bool ReadCauseLine(BodyCursor& in, ReportBody* body) {
    static const std::string_view kFixed[] = {
        "    abort() was called",
        "    the heap manager found its heap corrupted",
        "    invalid parameter passed to the C runtime",
        "    pure virtual function call",
    };
    static const std::string_view kThrow = "    C++ exception: ", kWhat = "    what(): ",
                                  kThrownAt = "    thrown at ", kAssertion = "    assertion failed: ",
                                  kParameter = "    invalid parameter: ",
                                  kNoModule =
                                      " is in no module: "
                                      "a call through a bad "
                                      "pointer; called from ";
    const std::string_view line = in.Line();
    const std::string previous = body->causeLines.empty() ? std::string() : body->causeLines.back();
    const bool afterThrow = StartsWith(previous, kThrow.substr(4)) || StartsWith(previous, kWhat.substr(4));
    bool ok = false;
    for (std::string_view fixed : kFixed) ok = ok || line == fixed;
    if (StartsWith(line, kThrow)) ok = line.size() > kThrow.size();
    if (StartsWith(line, kWhat)) {
        if (!StartsWith(previous, kThrow.substr(4))) return in.Fail("what() follows the thrown type");
        ok = line.size() > kWhat.size();
    }
    if (StartsWith(line, kThrownAt)) {
        if (!afterThrow) return in.Fail("the throw place follows the thrown type");
        ok = ParseCodePlace(line.substr(kThrownAt.size()), &body->thrownAt);
        body->thrownAt.place = in.Place();
        body->hasThrownAt = ok;
    }
    if (StartsWith(line, kAssertion) || StartsWith(line, kParameter)) ok = EndsWithFileLine(line);
    for (std::string_view kind : {"read", "write", "execution"}) {
        LineMatch m(line);
        uint32_t address = 0;
        if (m.Literal("    ") && m.Literal(kind) && m.Literal(" of address ") && m.Hex8(&address) && m.End())
            ok = true;
    }
    {
        LineMatch m(line);
        uint32_t address = 0;
        ScanLine place;
        if (m.Literal("    the code at ") && m.Hex8(&address) && m.Literal(kNoModule) &&
            ParseCodePlace(m.Rest(), &place))
            ok = true;
    }
    if (!ok) return in.Fail("cause line expected");
    body->causeLines.emplace_back(line.substr(4));
    in.Next();
    return true;
}

// The cause lines up to the empty line of the next section or the end of the report; a cut
// line ends the section.
bool ReadCause(BodyCursor& in, ReportBody* body) {
    while (!in.AtEnd() && !in.Line().empty()) {
        bool cut = false;
        if (!TakeCut(in, "cause", body, &cut)) return false;
        if (cut) break;
        if (!ReadCauseLine(in, body)) return false;
    }
    if (body->causeLines.empty() && (body->cuts.empty() || body->cuts.back().section != "cause"))
        return in.Fail("cause line expected");
    body->hasCause = !body->causeLines.empty();
    if (body->hasCause) body->cause = body->causeLines[0];
    return true;
}

// Return-address lines, lowest stack address first, with repeat and skip notes between
// them; or the one note that ESP lies outside the stack. The lines run up to an empty line,
// the end, or a line that ends(line) gives to what follows; a cut line ends them too.
template <typename Ends>
bool ReadScanLines(BodyCursor& in, ReportBody* body, const char* section, StackScan& scan, Ends ends,
                   bool* cut) {
    *cut = false;
    if (!in.AtEnd() && IsEspOutsideNote(in.Line())) {
        scan.espOutside = true;
        in.Next();
        return true;
    }
    uint32_t skipped = 0;
    bool skipSeen = false;
    size_t sinceRepeat = 0;  // address lines since the last repeat note
    while (!in.AtEnd() && !in.Line().empty() && !ends(in.Line())) {
        if (!TakeCut(in, section, body, cut)) return false;
        if (*cut) break;
        if (in.AtEnd() || in.Line().empty() || ends(in.Line())) break;
        const std::string_view text = in.Line();
        uint32_t first = 0, second = 0;
        LineMatch repeat(text), skip(text);
        ScanLine line;
        if (repeat.Literal("    (the ") && repeat.Decimal(9, &first) &&
            repeat.Literal(" lines above repeat ") && repeat.Decimal(9, &second) &&
            repeat.Literal(" more times)") && repeat.End()) {
            if (first > sinceRepeat || skipped != 0)
                return in.Fail("a repeat note needs that many lines above it");
            scan.lines.back().repeatLines = first;
            scan.lines.back().repeatTimes = second;
            sinceRepeat = 0;
        } else if (skip.Literal("    (") && skip.Decimal(10, &first) &&
                   skip.Literal(" bytes of stack skipped)") && skip.End()) {
            if (skipSeen) return in.Fail("the stack is skipped once at most");
            skipSeen = true;
            skipped = first;
        } else if (ParseScanLine(text, &line)) {
            if (!scan.lines.empty() && line.stackAddress <= scan.lines.back().stackAddress)
                return in.Fail("scan lines rise from the lowest stack address");
            line.skippedBefore = skipped;
            line.place = in.Place();
            skipped = 0;
            scan.lines.push_back(std::move(line));
            ++sinceRepeat;
        } else {
            return in.Fail("stack scan line expected");
        }
        in.Next();
    }
    return true;
}

bool ReadScan(BodyCursor& in, ReportBody* body) {
    body->scan.present = true;
    bool cut = false;
    return ReadScanLines(
        in, body, "stack scan", body->scan, [](std::string_view) { return false; }, &cut);
}

// "    (<text>)": a note of a whole-process section; text without the indent.
bool TakeNote(BodyCursor& in, std::vector<std::string>* notes) {
    const std::string_view line = in.Line();
    if (in.AtEnd() || !StartsWith(line, "    (") || line.back() != ')' || IsCutLine(line)) return false;
    notes->emplace_back(line.substr(4));
    in.Next();
    return true;
}

// "    (%u more threads)"
bool IsMoreThreadsNote(std::string_view text, uint32_t* count) {
    LineMatch m(text);
    return m.Literal("    (") && m.Decimal(10, count) && m.Literal(" more threads)") && m.End();
}

bool IsThreadLine(std::string_view text) {
    return StartsWith(text, "Thread ");
}

// "Thread %u  EIP=%08X  ESP=%08X  EBP=%08X" or "Thread %u  (no context: %08X)", then the
// EIP line, the thread's notes and its scan lines. A cut ends the thread.
bool ReadThread(BodyCursor& in, ReportBody* body, ThreadEntry* thread) {
    LineMatch m(in.Line());
    if (!m.Literal("Thread ") || !m.Decimal(10, &thread->id) || !m.Literal("  "))
        return in.Fail("thread line expected");
    LineMatch none(m.Rest());
    if (none.Literal("(no context: ") && none.Hex8(&thread->error) && none.Literal(")") && none.End()) {
        in.Next();
        return TakeCut(in, "threads", body, &thread->cut);
    }
    if (!m.Literal("EIP=") || !m.Hex8(&thread->eip) || !m.Literal("  ESP=") || !m.Hex8(&thread->esp) ||
        !m.Literal("  EBP=") || !m.Hex8(&thread->ebp) || !m.End())
        return in.Fail("thread line expected");
    thread->hasContext = true;
    in.Next();
    if (!TakeCut(in, "threads", body, &thread->cut)) return false;
    if (thread->cut) return true;
    // Notes of the thread may stand before and after its EIP line.
    uint32_t more = 0;
    const auto takeNotes = [&] {
        while (!in.AtEnd() && !IsEspOutsideNote(in.Line()) && !IsMoreThreadsNote(in.Line(), &more) &&
               TakeNote(in, &thread->notes)) {
        }
    };
    takeNotes();
    LineMatch eip(in.Line());
    if (!in.AtEnd() && eip.Literal("--------  ")) {
        if (!ParseCodePlace(eip.Rest(), &thread->eipLine) || thread->eipLine.value != thread->eip)
            return in.Fail("EIP line expected");
        thread->eipLine.atEip = true;
        thread->eipLine.place = in.Place();
        thread->hasEipLine = true;
        in.Next();
    }
    takeNotes();
    thread->scan.present = true;
    return ReadScanLines(
        in, body, "threads", thread->scan,
        [&](std::string_view line) { return IsThreadLine(line) || IsMoreThreadsNote(line, &more); },
        &thread->cut);
}

bool ReadThreads(BodyCursor& in, ReportBody* body) {
    ThreadsSection& section = body->threads;
    section.present = true;
    while (!in.AtEnd() && !in.Line().empty()) {
        bool cut = false;
        if (!TakeCut(in, "threads", body, &cut)) return false;
        // A cut, or skip lines that ended the section.
        if (cut || in.AtEnd() || in.Line().empty()) continue;
        if (section.moreThreads != 0) return in.Fail("nothing follows the more-threads note");
        if (IsMoreThreadsNote(in.Line(), &section.moreThreads)) {
            in.Next();
            continue;
        }
        section.threads.emplace_back();
        if (!ReadThread(in, body, &section.threads.back())) return false;
        const size_t count = section.threads.size();
        if (count > 1 && section.threads[count - 1].id <= section.threads[count - 2].id)
            return in.Fail("threads follow in rising id order");
    }
    return true;
}

bool IsUpperHex(std::string_view text) {
    for (const char c : text) {
        if (HexValue(c) < 0) return false;
    }
    return !text.empty();
}

bool IsLowerHexText(std::string_view text) {
    for (const char c : text) {
        if (!IsLowerHex(c)) return false;
    }
    return !text.empty();
}

std::string_view TrimRight(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// "%08X  %08X  %-16s  %-40s  %s": base, size, code id, debug id ("-" when none), path; or
// "%08X  ?  %s" when the headers could not be read.
bool ReadModuleLine(std::string_view text, ModuleEntry* module) {
    LineMatch m(text);
    if (!m.Hex8(&module->base) || !m.Literal("  ")) return false;
    if (m.Literal("?  ")) {
        module->path = std::string(m.Rest());
        return !module->path.empty();
    }
    if (!m.Hex8(&module->size) || !m.Literal("  ")) return false;
    const std::string_view rest = m.Rest();
    constexpr size_t kCodeWidth = 16, kDebugWidth = 40;
    if (rest.size() <= kCodeWidth + 2 + kDebugWidth + 2 || rest.substr(kCodeWidth, 2) != "  " ||
        rest.substr(kCodeWidth + 2 + kDebugWidth, 2) != "  ")
        return false;
    const std::string_view code = TrimRight(rest.substr(0, kCodeWidth));
    const std::string_view debug = TrimRight(rest.substr(kCodeWidth + 2, kDebugWidth));
    if (code.size() < 9 || !IsUpperHex(code.substr(0, 8)) || !IsLowerHexText(code.substr(8))) return false;
    if (debug != "-" && (debug.size() < 33 || !IsUpperHex(debug))) return false;
    module->headersRead = true;
    module->codeId = std::string(code);
    if (debug != "-") module->debugId = std::string(debug);
    module->path = std::string(rest.substr(kCodeWidth + 2 + kDebugWidth + 2));
    return !module->path.empty() && module->path[0] != ' ';
}

// "    Version %u.%u.%u.%u": the digits after "Version ".
bool ReadVersionNumber(std::string_view line, std::string* version) {
    LineMatch m(line);
    uint32_t part = 0;
    if (!m.Literal("    Version ")) return false;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && !m.Literal(".")) return false;
        if (!m.Literal("0") && !m.Decimal(5, &part)) return false;
    }
    if (!m.End()) return false;
    *version = std::string(line.substr(12));
    return true;
}

bool ReadModules(BodyCursor& in, ReportBody* body) {
    body->hasModules = true;
    while (!in.AtEnd() && !in.Line().empty()) {
        bool cut = false;
        if (!TakeCut(in, "modules", body, &cut)) return false;
        if (cut || in.AtEnd() || in.Line().empty()) continue;
        ModuleEntry module;
        if (!ReadModuleLine(in.Line(), &module)) return in.Fail("module line expected");
        if (!body->modules.empty() && module.base <= body->modules.back().base)
            return in.Fail("modules follow in rising base order");
        in.Next();
        static const std::string_view kPdb = "    PDB ";
        if (module.headersRead && !in.AtEnd() && StartsWith(in.Line(), kPdb) &&
            in.Line().size() > kPdb.size()) {
            module.pdb = std::string(in.Line().substr(kPdb.size()));
            in.Next();
        }
        if (module.headersRead && !in.AtEnd() && ReadVersionNumber(in.Line(), &module.version)) in.Next();
        while (TakeNote(in, &module.notes)) {
        }
        body->modules.push_back(std::move(module));
    }
    return true;
}

// The facts of the "System" section, in this order, each at most once.
const char* const kSystemFacts[] = {"Windows", "Processor",       "Code page",
                                    "Process", "Command line",    "Address space",
                                    "Commit",  "Physical memory", "Handles"};

void ReadSystemFigures(SystemSection* system) {
    for (const SystemFact& fact : system->facts) {
        LineMatch m(fact.value);
        if (fact.name == "Windows") system->windows = fact.value;
        if (fact.name == "Code page" && m.Decimal(10, &system->codePage) && m.End())
            system->hasCodePage = true;
        if (fact.name == "Address space" && m.Decimal(10, &system->freeMiB) && m.Literal(" MiB free of ") &&
            m.Decimal(10, &system->totalMiB) && m.Literal(" MiB, largest free block ") &&
            m.Decimal(10, &system->largestFreeKiB) && m.Literal(" KiB"))
            system->hasAddressSpace = true;
    }
}

bool ReadSystem(BodyCursor& in, ReportBody* body) {
    SystemSection& system = body->system;
    system.present = true;
    size_t next = 0;
    while (!in.AtEnd() && !in.Line().empty()) {
        bool cut = false;
        if (!TakeCut(in, "system", body, &cut)) return false;
        if (cut || in.AtEnd() || in.Line().empty() || TakeNote(in, &system.notes)) continue;
        const std::string_view line = in.Line();
        const size_t colon = line.find(": ");
        if (!StartsWith(line, "    ") || colon == std::string_view::npos)
            return in.Fail("system line expected");
        const std::string_view name = line.substr(4, colon - 4);
        while (next < std::size(kSystemFacts) && name != kSystemFacts[next]) ++next;
        if (next == std::size(kSystemFacts)) return in.Fail("a system fact out of order or unknown");
        ++next;
        system.facts.push_back(SystemFact{std::string(name), std::string(line.substr(colon + 2))});
        in.Next();
    }
    ReadSystemFigures(&system);
    return true;
}

// "" then the heading of an optional section.
bool TakeHeading(BodyCursor& in, std::string_view heading) {
    if (in.AtEnd() || !in.Line().empty() || in.Peek(1) != heading) return false;
    in.Next();
    in.Next();
    return true;
}

// Up to two cuts of the head's own steps, then the listing around Eip (whole or absent) and
// its cut, if any. Absent, it must have been cut.
bool ReadFaultListing(const Report& report, BodyCursor& in, ReportBody* body) {
    for (bool cut = true; cut;) {
        if (!TakeCut(in, "head", body, &cut)) return false;
    }
    const bool absent = in.AtEnd() || in.Line().empty();
    if (absent && body->cuts.empty()) return in.Fail("a code listing expected");
    if (absent) body->cuts.back().section = "listing";
    const size_t headCuts = body->cuts.size() - (absent ? 1 : 0);
    if (headCuts > 2) return in.Fail("at most two cuts before the code listing");
    if (absent) return true;
    if (!ReadListing(in, "", &body->listing)) return false;
    for (const ListingLine& line : body->listing) {
        if (line.marked && line.address != report.eip) return in.Fail("the marked line is not EIP");
    }
    bool cut = false;
    return TakeCut(in, "listing", body, &cut);
}

}  // namespace

const std::string* SystemSection::Find(const std::string& name) const {
    for (const SystemFact& fact : facts) {
        if (fact.name == name) return &fact.value;
    }
    return nullptr;
}

bool VersionBlock::HasLine(const std::string& line) const {
    for (const std::string& l : lines) {
        if (l == line) return true;
    }
    return false;
}

namespace {

bool ParseSections(const Report& report, BodyCursor& in, ReportBody* body) {
    if (!ReadFaultListing(report, in, body)) return false;
    if (!in.Expect("") || !in.Expect(kCallStackHeading)) return false;
    bool cut = false;
    const size_t skipsBefore = body->skips.size();
    if (!ReadFrames(in, body, &body->frames, &cut)) return false;
    // A walk that faulted or was skipped may be followed by the frame-pointer walk, written whole.
    if ((cut || body->skips.size() != skipsBefore) && TakeHeading(in, kCallStackHeading)) {
        bool fallbackCut = false;
        if (!ReadFrames(in, body, &body->fallbackFrames, &fallbackCut)) return false;
    }
    if (!in.Expect("") || !in.Expect(kVersionDataHeading)) return false;
    if (!ReadVersions(in, body)) return false;
    if (TakeHeading(in, kCauseHeading) && !ReadCause(in, body)) return false;
    if (TakeHeading(in, kStackScanHeading) && !ReadScan(in, body)) return false;
    if (TakeHeading(in, kThreadsHeading) && !ReadThreads(in, body)) return false;
    if (TakeHeading(in, kModulesHeading) && !ReadModules(in, body)) return false;
    if (TakeHeading(in, kSystemHeading) && !ReadSystem(in, body)) return false;
    if (!in.AtEnd()) return in.Fail("end of the report expected");
    return true;
}

}  // namespace

bool ParseBodyLines(const Report& report, const std::vector<std::string_view>& lines,
                    const std::vector<size_t>& offsets, ReportBody* body, std::string* error, bool keepDump) {
    *body = ReportBody{};
    BodyCursor in(lines, offsets, report.bodyFirstLine, error, keepDump);
    if (ParseSections(report, in, body)) return true;
    // A report the watchdog cut may stop anywhere; a wrong line before that point is still wrong.
    if (!report.cutShort || !in.failedAtEnd) return false;
    error->clear();
    return true;
}

}  // namespace zkexhand
