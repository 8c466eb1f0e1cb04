/*
 * Reads the lines of a stack scan, each a stack address followed by a code place, and the notes
 * that may stand between them. ReadScanLines serves both the report's own scan and the scan of one
 * thread: the caller names the section for cut lines and passes a predicate that tells which line
 * no longer belongs to the scan. ParseCodePlace is shared too, since a thread's EIP line has the
 * same form after its first field.
 */
#include "reader/BodySections.h"
#include "reader/LineMatch.h"

namespace zkexhand::sections {

namespace {

bool ParseScanLine(std::string_view text, ScanLine* line) {
    LineMatch m(text);
    return m.Hex8(&line->stackAddress) && m.Literal("  ") && ParseCodePlace(m.Rest(), line);
}

}  // namespace

bool ParseCodePlace(std::string_view text, ScanLine* line) {
    LineMatch m(text);
    if (!m.Hex8(&line->value) || !m.Literal("  ") || !m.Hex(4, 8, &line->section) || !m.Literal(":") ||
        !m.Hex8(&line->offset) || !m.Literal("  "))
        return false;
    const std::string_view rest = m.Rest();
    if (rest.empty()) return false;
    const size_t plus = rest.rfind("+0x");
    // Searched from the right, so a module path with two spaces in it stays whole: "C:\a.dll
    // Foo+0x12" has plus 13 and gap 8, giving module "C:\a.dll" and name "Foo". Without such a
    // tail the whole rest is the module.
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

bool IsEspOutsideNote(std::string_view text) {
    LineMatch m(text);
    uint32_t esp = 0;
    return m.Literal("    (ESP ") && m.Hex8(&esp) && m.Literal(" is outside the thread's stack)") && m.End();
}

bool ReadScanLines(BodyCursor& in, ReportBody* body, const char* section, StackScan& scan, EndsScan ends,
                   bool* cut) {
    *cut = false;
    // This note stands in place of the scan, so no address line is read after it.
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
        // TakeCut may have moved past skip lines, so the end is tested again before the line is
        // read.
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
            // A flag of its own, because skipped goes back to 0 once the next address line has
            // taken it.
            if (skipSeen) return in.Fail("the stack is skipped once at most");
            skipSeen = true;
            skipped = first;
        } else if (ParseScanLine(text, &line)) {
            // An equal address fails too.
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

}  // namespace zkexhand::sections
