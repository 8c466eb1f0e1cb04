/*
 * Turns the lines after a report's register block into a ReportBody and stops at the first line
 * that breaks the expected layout. One BodyCursor is handed from reader to reader: each consumes
 * the lines it recognises and leaves the next one to its caller, so the calls must follow the
 * printed order of listing, call stack and version data. A failure writes its message through the
 * cursor and comes back as false; what was parsed until then stays in the output.
 */
#include "ReportBodyReader.h"

#include <regex>

namespace {

// Takes text that a regex has already matched as hex digits: std::stoul throws on text without
// any, and no line would be named.
uint32_t Hex(const std::string& text) {
    return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
}

// A cursor over the body lines that knows each line's number in the log.
class BodyCursor {
  public:
    BodyCursor(const std::vector<std::string>& lines, size_t firstLine, std::string* error)
        : lines_(lines), firstLine_(firstLine), error_(error) {}
    bool AtEnd() const { return at_ >= lines_.size(); }
    // Past the end this is an empty string, so callers can try a regex without testing AtEnd
    // first. It returns a reference because a std::smatch keeps iterators into the string it
    // matched.
    const std::string& Line() const {
        static const std::string kNone;
        return AtEnd() ? kNone : lines_[at_];
    }
    void Next() { ++at_; }
    bool Fail(const std::string& what) {
        *error_ = "line " + std::to_string(firstLine_ + at_) + ": " + what + ": \"" + Line() + "\"";
        return false;
    }
    // The AtEnd test is needed because Line() is also empty past the end, where an expected empty
    // line would seem to be present. A mismatch does not move the cursor, so the message quotes
    // the offending line.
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

// One listing: lines until stop (not consumed), exactly one marked, addresses running on
// from instruction to instruction; a failure line only as the one marked line.
bool ReadListing(BodyCursor& in, const std::string& stop, std::vector<ListingLine>* listing) {
    static const std::regex line(R"((------>| {7}) ([0-9a-f]{8}) ((?:[0-9a-f]{2})+) +(\S.*))");
    static const std::regex failure(R"(------> ([0-9a-f]{8}) ((?:[0-9a-f]{2})*)\?\? +\?\?\?)");
    int marked = 0;
    while (!in.AtEnd() && in.Line() != stop) {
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
            // Two hex digits make a byte: after 00401000 with bytes 8bec the next line must be at
            // 00401002.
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

// Expects one three-character cell: 41 gives A, 00 gives a full stop. The bounds are those of
// printable ASCII, so no locale plays a part.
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
        // The first line may start at any multiple of 16; only later ones have a predecessor to
        // follow.
        if (!dump->empty() && address != expected) return in.Fail("dump lines do not run on");
        expected = address + 16;
        const std::string cells = m[2];
        std::string column;
        for (size_t i = 0; i < 16; ++i) {
            const std::string cell = cells.substr(3 * i, 3);
            // A percent sign is expected with a backslash before it, which makes the column one
            // character longer: cells 41 25 42 must show as A\%B.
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

bool ReadFrame(BodyCursor& in, StackFrame* frame) {
    static const std::regex head(R"(([0-9A-F]{8})  ([0-9A-F]{8}))");
    static const std::regex file(R"(    Filename: (.+))");
    static const std::regex logical(R"(    Logical Address: ([0-9A-F]{4,}):([0-9A-F]{8}))");
    // The greedy (.+) splits at the last +0x, so a+0x1+0x2C yields the name a+0x1 and the offset
    // 2C.
    static const std::regex symbol(R"(    Nearest symbol: (.+)\+0x([0-9A-F]+))");
    static const std::regex exportLine(R"(    Nearest export: (.+)\+0x([0-9A-F]+))");
    std::smatch m;
    if (!std::regex_match(in.Line(), m, head)) return in.Fail("frame line expected");
    frame->address = Hex(m[1]);
    frame->frame = Hex(m[2]);
    in.Next();
    if (!std::regex_match(in.Line(), m, file)) return in.Fail("Filename line expected");
    frame->filename = m[1];
    in.Next();
    if (!std::regex_match(in.Line(), m, logical)) return in.Fail("Logical Address line expected");
    frame->section = Hex(m[1]);
    frame->offset = Hex(m[2]);
    in.Next();
    // Symbol and export are each optional, but their order is fixed: a symbol line after the
    // export line is left to ReadListing, which rejects it.
    if (std::regex_match(in.Line(), m, symbol)) {
        frame->hasSymbol = true;
        frame->symbol = m[1];
        frame->symbolOffset = Hex(m[2]);
        in.Next();
    }
    if (std::regex_match(in.Line(), m, exportLine)) {
        frame->hasExport = true;
        frame->exportName = m[1];
        frame->exportOffset = Hex(m[2]);
        in.Next();
    }
    if (!ReadListing(in, "    Stack Dump", &frame->listing)) return false;
    for (const ListingLine& line : frame->listing) {
        if (line.marked && line.address != frame->address)
            return in.Fail("the marked line is not the frame's address");
    }
    if (!in.Expect("    Stack Dump")) return false;
    return ReadDump(in, &frame->dump);
}

const char* const kVersionKeys[] = {"CompanyName",    "FileDescription", "FileVersion",      "InternalName",
                                    "LegalCopyright", "LegalTrademarks", "OriginalFilename", "ProductName",
                                    "ProductVersion", "Comments",        "PrivateBuild",     "SpecialBuild"};

// One module's block: the path, key lines in key order, then the fixed information group.
bool ReadVersionBlock(BodyCursor& in, VersionBlock* block) {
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
    std::smatch m;
    if (!std::regex_match(in.Line(), m, path)) return in.Fail("module path line expected");
    block->path = m[1];
    in.Next();
    auto take = [&] {
        block->lines.push_back(in.Line());
        in.Next();
    };
    size_t nextKey = 0;
    while (!in.AtEnd() && std::regex_match(in.Line(), m, key) &&
           in.Line().compare(0, 17, "    File Version ") != 0 &&
           in.Line().compare(0, 20, "    Product Version ") != 0) {
        // The search starts after the last key found, so keys may be missing but not repeated or
        // out of order: after FileVersion at index 2 it starts at 3, and a FileDescription line
        // then fails.
        size_t index = nextKey;
        while (index < std::size(kVersionKeys) && m[1] != kVersionKeys[index]) ++index;
        if (index == std::size(kVersionKeys)) return in.Fail("a version key out of order or unknown");
        nextKey = index + 1;
        take();
    }
    // A line with less indentation is left for the next call, which expects a module path there.
    if (in.AtEnd() || in.Line().compare(0, 4, "    ") != 0) return true;  // no fixed information
    // The pattern accepts both File and Product, so the captured word decides; it is looked at
    // only after a successful match.
    if (!std::regex_match(in.Line(), m, version) || m[1] != "File")
        return in.Fail("File Version line expected");
    take();
    if (!std::regex_match(in.Line(), m, version) || m[1] != "Product")
        return in.Fail("Product Version line expected");
    take();
    size_t nextFlag = 0;
    // No AtEnd test is needed, since an empty string matches no flag. The same forward search as
    // for the keys lets flags be left out but not repeated.
    while (std::regex_match(in.Line(), m, flag)) {
        while (nextFlag < std::size(kFlagOrder) && m[1] != kFlagOrder[nextFlag]) ++nextFlag;
        if (nextFlag == std::size(kFlagOrder)) return in.Fail("flag lines out of order");
        ++nextFlag;
        take();
    }
    // This line and the next are required once a File Version line was read; running out of lines
    // fails here too.
    if (!std::regex_match(in.Line(), os)) return in.Fail("Destination OS line expected");
    take();
    if (!std::regex_match(in.Line(), type)) return in.Fail("File Type line expected");
    take();
    return true;
}

}  // namespace

// Compares whole lines, so the argument needs the four leading spaces of the printed line.
bool VersionBlock::HasLine(const std::string& line) const {
    for (const std::string& l : lines) {
        if (l == line) return true;
    }
    return false;
}

// error must point to a string, since failures write to it. body may be a member of report, as in
// ReadReports, because the fields read here are not part of it.
bool ParseReportBody(const Report& report, ReportBody* body, std::string* error) {
    *body = ReportBody{};
    BodyCursor in(report.body, report.bodyFirstLine, error);
    if (!ReadListing(in, "", &body->listing)) return false;
    for (const ListingLine& line : body->listing) {
        if (line.marked && line.address != report.eip) return in.Fail("the marked line is not EIP");
    }
    if (!in.Expect("") || !in.Expect("Call stack:") || !in.Expect("Address   Frame")) return false;
    // A call stack without frames is accepted; the empty line before the version heading ends the
    // loop.
    while (!in.AtEnd() && !in.Line().empty()) {
        body->frames.emplace_back();
        if (!ReadFrame(in, &body->frames.back())) return false;
    }
    if (!in.Expect("") || !in.Expect("File Version Data:")) return false;
    // Each call consumes at least the path line or fails, so the loop ends.
    while (!in.AtEnd()) {
        body->versions.emplace_back();
        if (!ReadVersionBlock(in, &body->versions.back())) return false;
    }
    return true;
}
