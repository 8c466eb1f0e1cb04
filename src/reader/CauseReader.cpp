/*
 * Checks the cause section line by line against the closed set of forms it may hold and stores
 * each accepted line in causeLines without its indent. ReadCause drives the loop and looks for a
 * cut before each line. ReadCauseLine tries the forms on the current line and uses the line stored
 * before it to keep the details of a thrown exception in order. The first stored line becomes
 * body->cause.
 */
#include "base/ReportFormat.h"
#include "reader/BodySections.h"
#include "reader/LineMatch.h"

namespace zkexhand::sections {

namespace {

// "<text> (<file>:<line>)" at the end of a line: the line number in decimal.
bool EndsWithFileLine(std::string_view text) {
    if (text.size() < 5 || text.back() != ')') return false;
    // The last colon is the one before the number, so a drive letter is passed over: in "x
    // (C:\a.c:12)", 13 characters long, colon is 9 and the number is the 13 - 9 - 2 = 2 characters
    // "12".
    const size_t colon = text.rfind(':');
    const size_t open = text.rfind(" (", colon);
    if (colon == std::string_view::npos || open == std::string_view::npos) return false;
    const std::string_view number = text.substr(colon + 1, text.size() - colon - 2);
    uint32_t line = 0;
    LineMatch m(number);
    return number == "0" || (m.Decimal(10, &line) && m.End());
}

// "the code at %08X is in no module: " and how it came there; a bad call names its caller, code
// that ran there may.
bool IsNoModuleLine(std::string_view line) {
    LineMatch m(line);
    uint32_t address = 0;
    if (!m.Literal("    the code at ") || !m.Hex8(&address) || !m.Literal(" is in no module: ")) return false;
    // The line must end after a bad jump, must go on with the caller after a bad call, and may do
    // either when code ran there.
    if (m.Literal(kNoModuleBadJump)) return m.End();
    const bool call = m.Literal(kNoModuleBadCall);
    if (!call && !m.Literal(kNoModuleRanThere)) return false;
    if (!call && m.End()) return true;
    ScanLine place;
    return m.Literal(kCalledFromPrefix) && ParseCodePlace(m.Rest(), &place);
}

bool IsHangLine(std::string_view line) {
    LineMatch m(line);
    uint32_t thread = 0, seconds = 0;
    return m.Literal("    ") && ReadHangWords(m, &thread, &seconds) && m.End();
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
                                  kParameter = "    invalid parameter: ";
    const std::string_view line = in.Line();
    // Stored lines have lost their four spaces, so the prefixes are compared without theirs.
    const std::string previous = body->causeLines.empty() ? std::string() : body->causeLines.back();
    const bool afterThrow = StartsWith(previous, kThrow.substr(4)) || StartsWith(previous, kWhat.substr(4));
    bool ok = false;
    for (std::string_view fixed : kFixed) ok = ok || line == fixed;
    if (StartsWith(line, kThrow)) ok = line.size() > kThrow.size();
    if (StartsWith(line, kWhat)) {
        // Only the type line counts here, so a second what() is refused; the throw place may
        // follow either.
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
    ok = ok || IsNoModuleLine(line) || IsHangLine(line);
    // Reached with ok still false by a line with a known opening but a bad rest, as well as by an
    // unknown one.
    if (!ok) return in.Fail("cause line expected");
    body->causeLines.emplace_back(line.substr(4));
    in.Next();
    return true;
}

}  // namespace

bool ReadCause(BodyCursor& in, ReportBody* body) {
    while (!in.AtEnd() && !in.Line().empty()) {
        bool cut = false;
        if (!TakeCut(in, "cause", body, &cut)) return false;
        if (cut) break;
        if (!ReadCauseLine(in, body)) return false;
    }
    // A section without lines is accepted only when the latest cut belongs to it, that is, when
    // writing broke off before the first line.
    if (body->causeLines.empty() && (body->cuts.empty() || body->cuts.back().section != "cause"))
        return in.Fail("cause line expected");
    body->hasCause = !body->causeLines.empty();
    if (body->hasCause) body->cause = body->causeLines[0];
    return true;
}

}  // namespace zkexhand::sections
