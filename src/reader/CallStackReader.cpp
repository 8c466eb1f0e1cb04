/*
 * Parses the call stack section into StackFrame entries and checks that the parts of a frame agree
 * with each other. ReadFrames takes the column heading and then runs ReadFrame per block, which
 * goes through the frame, file name and address lines, the optional names, the listing, the dump
 * and the closing notes in that fixed order. Between these steps it looks for a cut, since the
 * text can break off there. A cut is a good end that keeps the fields read so far, while a line
 * out of place fails through the cursor.
 */
#include <iterator>

#include "base/Hex.h"
#include "base/ReportFormat.h"
#include "reader/BodySections.h"
#include "reader/LineMatch.h"

namespace zkexhand::sections {

namespace {

// "      %08X  " then 16 cells ("XX ", "?? " or three spaces), "  |  " and the characters of
// the cells: printable bytes as themselves ('%' as "\%"), others '.', '?' and ' '.
bool ReadDumpLine(std::string_view line, uint32_t* address) {
    LineMatch m(line);
    if (!m.Literal("      ") || !m.Hex8(address) || !m.Literal("  ")) return false;
    const std::string_view rest = m.Rest();
    constexpr size_t kCells = 16 * 3;
    // 48 characters of cells and 5 of separator come before the character column.
    if (rest.size() < kCells + 5 || rest.substr(kCells, 5) != "  |  ") return false;
    const std::string_view column = rest.substr(kCells + 5);
    // Position in the column, kept apart from i because a '%' takes two characters: cell "25 " is
    // 2 * 16 + 5 = 37, shown as "\%", while "41 " is 65, shown as "A", and "0A " is 10, shown as
    // ".".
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
            const int high = HexDigitValue(cell[0], HexLetters::Upper),
                      low = HexDigitValue(cell[1], HexLetters::Upper);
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
    // Counted here because dump stays empty without keepDump, and the note of hidden bytes must
    // still know whether a dump line came before it.
    size_t lines = 0;
    // Six spaces tell dump lines from the frame's closing notes, which have four.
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
    // False also when the label is there but the rest does not split; ReadFrame then passes the
    // line on until the listing refuses it.
    if (!StartsWith(line, label)) return false;
    std::string_view text;
    if (!SplitNameOffset(line.substr(label.size()), &text, offset)) return false;
    *name = std::string(text);
    return true;
}

// One frame block. A cut may stand after any of its lines; the block and the walk end there.
bool ReadFrame(BodyCursor& in, ReportBody* body, StackFrame* frame) {
    // True only when a cut line was taken. Skipped-part lines met on the way are stored in body,
    // and the frame goes on after them.
    auto cut = [&] { return TakeCut(in, "call stack", body, &frame->cut) && frame->cut; };
    LineMatch head(in.Line());
    if (!head.Hex8(&frame->address) || !head.Literal("  ") || !head.Hex8(&frame->frame) || !head.End())
        return in.Fail("frame line expected");
    in.Next();
    if (cut()) return true;
    // std::size counts the prefix's closing null, hence minus one; a line of exactly that length
    // names no file.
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
    // Either name may be missing, but a symbol has to come before an export.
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
    // Stops in front of the heading or a cut line without consuming it, so both are still there
    // for the two checks after the loop.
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
    // The two endings exclude each other, as the first one matched returns; a fold note may stand
    // before either.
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

}  // namespace

bool ReadFrames(BodyCursor& in, ReportBody* body, std::vector<StackFrame>* frames, bool* cut) {
    if (!in.Expect("Address   Frame")) return false;
    if (!TakeCut(in, "call stack", body, cut)) return false;
    // The empty line is not consumed: TakeHeading needs it in front of the next section's heading.
    while (!*cut && !in.AtEnd() && !in.Line().empty()) {
        // Added before it is read, so a frame broken off by a cut stays in the list with what it
        // had.
        frames->emplace_back();
        if (!ReadFrame(in, body, &frames->back())) return false;
        *cut = frames->back().cut;
        // After an ending note only a cut, the empty line or the end of the report may follow;
        // another frame would contradict it.
        if (frames->back().repeatEnds && !*cut && !in.AtEnd() && !in.Line().empty())
            return in.Fail("the walk ended at the repeated frame");
        if (frames->back().walkStops && !*cut && !in.AtEnd() && !in.Line().empty())
            return in.Fail("the walk stopped at its bound");
    }
    return true;
}

}  // namespace zkexhand::sections
