#include "reader/ReportBodyReader.h"

#include <regex>

namespace {

uint32_t Hex(const std::string& text) {
    return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
}

// A cursor over the body lines that knows each line's number in the log.
class BodyCursor {
  public:
    BodyCursor(const std::vector<std::string>& lines, size_t firstLine, std::string* error)
        : lines_(lines), firstLine_(firstLine), error_(error) {}
    bool AtEnd() const { return at_ >= lines_.size(); }
    const std::string& Line() const {
        static const std::string kNone;
        return AtEnd() ? kNone : lines_[at_];
    }
    const std::string& Peek(size_t ahead) const {
        static const std::string kNone;
        return at_ + ahead < lines_.size() ? lines_[at_ + ahead] : kNone;
    }
    void Next() { ++at_; }
    bool Fail(const std::string& what) {
        *error_ = "line " + std::to_string(firstLine_ + at_) + ": " + what + ": \"" + Line() + "\"";
        return false;
    }
    bool Expect(const std::string& line) {
        if (AtEnd() || Line() != line) return Fail("\"" + line + "\" expected");
        Next();
        return true;
    }

  private:
    const std::vector<std::string>& lines_;
    size_t firstLine_;
    std::string* error_;
    size_t at_ = 0;
};

bool IsCutLine(const std::string& line) {
    return line.compare(0, 14, "    (cut short") == 0;
}

// "    (cut short by exception %08X at %08X)": the section being written faulted here.
bool TakeCut(BodyCursor& in, const char* section, ReportBody* body, bool* taken) {
    static const std::regex cut(R"(    \(cut short by exception ([0-9A-F]{8}) at ([0-9A-F]{8})\))");
    *taken = false;
    if (in.AtEnd() || !IsCutLine(in.Line())) return true;
    std::smatch m;
    if (!std::regex_match(in.Line(), m, cut)) return in.Fail("cut line expected");
    body->cuts.push_back(CutLine{section, Hex(m[1]), Hex(m[2])});
    *taken = true;
    in.Next();
    return true;
}

// One listing: lines until stop or a cut line (neither consumed), exactly one marked,
// addresses running on from instruction to instruction; a failure line only as the one marked
// line. A listing is written in one piece, so a cut never stands inside one.
bool ReadListing(BodyCursor& in, const std::string& stop, std::vector<ListingLine>* listing) {
    static const std::regex line(R"((------>| {7}) ([0-9a-f]{8}) ((?:[0-9a-f]{2})+) +(\S.*))");
    static const std::regex failure(R"(------> ([0-9a-f]{8}) ((?:[0-9a-f]{2})*)\?\? +\?\?\?)");
    int marked = 0;
    while (!in.AtEnd() && in.Line() != stop && !IsCutLine(in.Line())) {
        std::smatch m;
        ListingLine entry;
        if (std::regex_match(in.Line(), m, line)) {
            entry.marked = m[1] == "------>";
            entry.address = Hex(m[2]);
            entry.bytes = m[3];
        } else if (std::regex_match(in.Line(), m, failure) && listing->empty() &&
                   in.Line().size() == 8 + 29) {
            entry.marked = true;
            entry.failed = true;
            entry.address = Hex(m[1]);
            entry.bytes = m[2];
        } else {
            return in.Fail("listing line expected");
        }
        if (!listing->empty()) {
            const ListingLine& previous = listing->back();
            if (previous.failed) return in.Fail("nothing may follow a failure line");
            if (entry.address != previous.address + previous.bytes.size() / 2) {
                return in.Fail("listing addresses do not run on");
            }
        }
        marked += entry.marked;
        listing->push_back(entry);
        in.Next();
    }
    if (listing->empty()) return in.Fail("a code listing expected");
    if (marked != 1)
        return in.Fail("a listing needs exactly one marked line, found " + std::to_string(marked));
    return true;
}

char CharacterOf(const std::string& cell) {
    if (cell == "   ") return ' ';
    if (cell == "?? ") return '?';
    const int byte = static_cast<int>(Hex(cell.substr(0, 2)));
    return byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
}

// Dump lines until the next frame or the version section; each character column must agree
// with its cells, and the lines follow each other 16 bytes apart.
bool ReadDump(BodyCursor& in, std::vector<std::string>* dump) {
    static const std::regex line(R"( {6}([0-9A-F]{8})  ((?:[0-9A-F]{2} |\?\? | {3}){16})  \|  (.*))");
    uint32_t expected = 0;
    while (!in.AtEnd() && in.Line().compare(0, 6, "      ") == 0) {
        std::smatch m;
        if (!std::regex_match(in.Line(), m, line)) return in.Fail("stack dump line expected");
        const uint32_t address = Hex(m[1]);
        if (address % 16 != 0) return in.Fail("a dump line starts at a multiple of 16");
        if (!dump->empty() && address != expected) return in.Fail("dump lines do not run on");
        expected = address + 16;
        const std::string cells = m[2];
        std::string column;
        for (size_t i = 0; i < 16; ++i) {
            const std::string cell = cells.substr(3 * i, 3);
            if (cell == "25 ")
                column += "\\%";
            else
                column += CharacterOf(cell);
        }
        if (m[3] != column) return in.Fail("character column does not match the bytes");
        dump->push_back(in.Line());
        in.Next();
    }
    return true;
}

// One frame block. A cut may stand after any of its lines; the block and the walk end there.
bool ReadFrame(BodyCursor& in, ReportBody* body, StackFrame* frame) {
    static const std::regex head(R"(([0-9A-F]{8})  ([0-9A-F]{8}))");
    static const std::regex file(R"(    Filename: (.+))");
    static const std::regex logical(R"(    Logical Address: ([0-9A-F]{4,}):([0-9A-F]{8}))");
    static const std::regex symbol(R"(    Nearest symbol: (.+)\+0x([0-9A-F]+))");
    static const std::regex exportLine(R"(    Nearest export: (.+)\+0x([0-9A-F]+))");
    auto cut = [&] { return TakeCut(in, "call stack", body, &frame->cut) && frame->cut; };
    std::smatch m;
    if (!std::regex_match(in.Line(), m, head)) return in.Fail("frame line expected");
    frame->address = Hex(m[1]);
    frame->frame = Hex(m[2]);
    in.Next();
    if (cut()) return true;
    if (!std::regex_match(in.Line(), m, file)) return in.Fail("Filename line expected");
    frame->filename = m[1];
    in.Next();
    if (cut()) return true;
    if (!std::regex_match(in.Line(), m, logical)) return in.Fail("Logical Address line expected");
    frame->section = Hex(m[1]);
    frame->offset = Hex(m[2]);
    in.Next();
    if (cut()) return true;
    if (std::regex_match(in.Line(), m, symbol)) {
        frame->hasSymbol = true;
        frame->symbol = m[1];
        frame->symbolOffset = Hex(m[2]);
        in.Next();
        if (cut()) return true;
    }
    if (std::regex_match(in.Line(), m, exportLine)) {
        frame->hasExport = true;
        frame->exportName = m[1];
        frame->exportOffset = Hex(m[2]);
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
    if (!ReadDump(in, &frame->dump)) return false;
    return TakeCut(in, "call stack", body, &frame->cut);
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
    }
    return true;
}

const char* const kVersionKeys[] = {"CompanyName",    "FileDescription", "FileVersion",      "InternalName",
                                    "LegalCopyright", "LegalTrademarks", "OriginalFilename", "ProductName",
                                    "ProductVersion", "Comments",        "PrivateBuild",     "SpecialBuild"};

// One module's block: the path, key lines in key order, then the fixed information group. A
// cut may stand after any line; the block ends there and the next block may follow.
bool ReadVersionBlock(BodyCursor& in, ReportBody* body, VersionBlock* block) {
    static const std::regex path(R"(  (\S.*))");
    static const std::regex key(R"(    ([A-Za-z]+): (.*))");
    static const std::regex version(R"(    (File|Product) Version [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)");
    static const std::regex flag(
        R"(    (Debug Info|Dynamically Created|Patched File|Pre-release build|Private Build|Special Build): (Yes|No))");
    static const std::regex os(
        R"(    Destination OS: (16-bit Windows|16-bit Presentation Manager|32-bit Presentation Manager|Win32 API|MS-DOS|16-bit Windows running on MS-DO|Win32 API running on MS-DOS|16-bit OS/2|16-bit Presentation Manager running on 16-bit OS/2|32-bit OS/2|2-bit Presentation Manager running on 32-bit OS/2|Windows NT|Win32 API running on Windows NT|Unknown))");
    static const std::regex type(
        R"(    File Type: (Application|DLL|Printer Device Driver|Keyboard Device Driver|Language Device Driver|Display Device Driver|Mouse Device Driver|Network Device Driver|System Device Driver|Installable Device Driver|Sound Driver|Communications Device Driver|Unknown driver type|Raster Font|Vector Font|TrueType Font|Unknown font type|Virtual Device|Static-Link Library|Unknown))");
    static const std::string kFlagOrder[] = {"Debug Info",        "Dynamically Created", "Patched File",
                                             "Pre-release build", "Private Build",       "Special Build"};
    auto cut = [&] { return TakeCut(in, "version data", body, &block->cut) && block->cut; };
    std::smatch m;
    if (!std::regex_match(in.Line(), m, path)) return in.Fail("module path line expected");
    block->path = m[1];
    in.Next();
    auto take = [&] {
        block->lines.push_back(in.Line());
        in.Next();
    };
    if (cut()) return true;
    size_t nextKey = 0;
    while (!in.AtEnd() && std::regex_match(in.Line(), m, key) &&
           in.Line().compare(0, 17, "    File Version ") != 0 &&
           in.Line().compare(0, 20, "    Product Version ") != 0) {
        size_t index = nextKey;
        while (index < std::size(kVersionKeys) && m[1] != kVersionKeys[index]) ++index;
        if (index == std::size(kVersionKeys)) return in.Fail("a version key out of order or unknown");
        nextKey = index + 1;
        take();
        if (cut()) return true;
    }
    if (in.AtEnd() || in.Line().compare(0, 4, "    ") != 0) return true;  // no fixed information
    if (!std::regex_match(in.Line(), m, version) || m[1] != "File")
        return in.Fail("File Version line expected");
    take();
    if (cut()) return true;
    if (!std::regex_match(in.Line(), m, version) || m[1] != "Product")
        return in.Fail("Product Version line expected");
    take();
    if (cut()) return true;
    size_t nextFlag = 0;
    while (std::regex_match(in.Line(), m, flag)) {
        while (nextFlag < std::size(kFlagOrder) && m[1] != kFlagOrder[nextFlag]) ++nextFlag;
        if (nextFlag == std::size(kFlagOrder)) return in.Fail("flag lines out of order");
        ++nextFlag;
        take();
        if (cut()) return true;
    }
    if (!std::regex_match(in.Line(), os)) return in.Fail("Destination OS line expected");
    take();
    if (cut()) return true;
    if (!std::regex_match(in.Line(), type)) return in.Fail("File Type line expected");
    take();
    return TakeCut(in, "version data", body, &block->cut);
}

// The version blocks up to the empty line of the next section or the end of the report.
bool ReadVersions(BodyCursor& in, ReportBody* body) {
    while (!in.AtEnd() && !in.Line().empty()) {
        bool cut = false;
        if (!TakeCut(in, "version data", body, &cut)) return false;
        if (cut) continue;  // the block faulted before its path line
        body->versions.emplace_back();
        if (!ReadVersionBlock(in, body, &body->versions.back())) return false;
    }
    return true;
}

// One line, "abort() was called" or "C++ exception: <type>", or a cut line instead of it.
bool ReadCause(BodyCursor& in, ReportBody* body) {
    bool cut = false;
    if (!TakeCut(in, "cause", body, &cut)) return false;
    if (cut) return true;
    const std::string& line = in.Line();
    static const std::string kAbort = "    abort() was called";
    static const std::string kThrow = "    C++ exception: ";
    if (line != kAbort && (line.compare(0, kThrow.size(), kThrow) != 0 || line.size() == kThrow.size()))
        return in.Fail("cause line expected");
    body->hasCause = true;
    body->cause = line.substr(4);
    in.Next();
    return TakeCut(in, "cause", body, &cut);
}

// "%08X  %08X  %04X:%08X  <module>", then "  <name>+0x<hex>" when a name was found. Module
// names can hold spaces, even two in a row, so the name is taken from the end of the line.
bool ParseScanLine(const std::string& text, ScanLine* line) {
    static const std::regex head(R"(([0-9A-F]{8})  ([0-9A-F]{8})  ([0-9A-F]{4,}):([0-9A-F]{8})  (.+))");
    static const std::regex name(R"((.+)\+0x([0-9A-F]+))");
    std::smatch m;
    if (!std::regex_match(text, m, head)) return false;
    line->stackAddress = Hex(m[1]);
    line->value = Hex(m[2]);
    line->section = Hex(m[3]);
    line->offset = Hex(m[4]);
    const std::string rest = m[5];
    const size_t plus = rest.rfind("+0x");
    const size_t gap =
        plus == std::string::npos || plus == 0 ? std::string::npos : rest.rfind("  ", plus - 1);
    std::smatch n;
    const std::string tail = gap == std::string::npos ? std::string() : rest.substr(gap + 2);
    if (gap != std::string::npos && gap > 0 && std::regex_match(tail, n, name)) {
        line->module = rest.substr(0, gap);
        line->hasName = true;
        line->name = n[1];
        line->nameOffset = Hex(n[2]);
    } else {
        line->module = rest;
    }
    return true;
}

// Return-address lines, lowest stack address first, with repeat and skip notes between
// them; or the one note that ESP lies outside the stack. A cut line ends the section.
bool ReadScan(BodyCursor& in, ReportBody* body) {
    static const std::regex repeat(
        R"(    \(the ([1-9][0-9]*) lines above repeat ([1-9][0-9]*) more times\))");
    static const std::regex skip(R"(    \(([1-9][0-9]*) bytes of stack skipped\))");
    static const std::regex outside(R"(    \(ESP ([0-9A-F]{8}) is outside the thread's stack\))");
    StackScan& scan = body->scan;
    scan.present = true;
    std::smatch m;
    if (!in.AtEnd() && std::regex_match(in.Line(), m, outside)) {
        scan.espOutside = true;
        in.Next();
        return true;
    }
    uint32_t skipped = 0;
    bool skipSeen = false;
    size_t sinceRepeat = 0;  // address lines since the last repeat note
    while (!in.AtEnd()) {
        bool cut = false;
        if (!TakeCut(in, "stack scan", body, &cut)) return false;
        if (cut) break;
        const std::string& text = in.Line();
        ScanLine line;
        if (std::regex_match(text, m, repeat)) {
            const unsigned long lines = std::stoul(m[1]);
            if (lines > sinceRepeat || skipped != 0)
                return in.Fail("a repeat note needs that many lines above it");
            scan.lines.back().repeatLines = static_cast<uint32_t>(lines);
            scan.lines.back().repeatTimes = static_cast<uint32_t>(std::stoul(m[2]));
            sinceRepeat = 0;
        } else if (std::regex_match(text, m, skip)) {
            if (skipSeen) return in.Fail("the stack is skipped once at most");
            skipSeen = true;
            skipped = static_cast<uint32_t>(std::stoul(m[1]));
        } else if (ParseScanLine(text, &line)) {
            if (!scan.lines.empty() && line.stackAddress <= scan.lines.back().stackAddress)
                return in.Fail("scan lines rise from the lowest stack address");
            line.skippedBefore = skipped;
            skipped = 0;
            scan.lines.push_back(line);
            ++sinceRepeat;
        } else {
            return in.Fail("stack scan line expected");
        }
        in.Next();
    }
    return true;
}

// "" then the heading of an optional section.
bool TakeHeading(BodyCursor& in, const char* heading) {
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

bool VersionBlock::HasLine(const std::string& line) const {
    for (const std::string& l : lines) {
        if (l == line) return true;
    }
    return false;
}

bool ParseReportBody(const Report& report, ReportBody* body, std::string* error) {
    *body = ReportBody{};
    BodyCursor in(report.body, report.bodyFirstLine, error);
    if (!ReadFaultListing(report, in, body)) return false;
    if (!in.Expect("") || !in.Expect("Call stack:")) return false;
    bool cut = false;
    if (!ReadFrames(in, body, &body->frames, &cut)) return false;
    // A walk that faulted may be followed by the frame-pointer walk, written whole.
    if (cut && TakeHeading(in, "Call stack:")) {
        bool fallbackCut = false;
        if (!ReadFrames(in, body, &body->fallbackFrames, &fallbackCut)) return false;
    }
    if (!in.Expect("") || !in.Expect("File Version Data:")) return false;
    if (!ReadVersions(in, body)) return false;
    if (TakeHeading(in, "Cause:") && !ReadCause(in, body)) return false;
    if (TakeHeading(in, "Stack Scan:") && !ReadScan(in, body)) return false;
    if (!in.AtEnd()) return in.Fail("end of the report expected");
    return true;
}
