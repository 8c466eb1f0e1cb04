/*
 * Recognises the lines that can stand in or between the sections of a report body: skip lines, cut
 * lines, notes and headings. The cursor moves past a line only once its whole form has matched, so
 * a caller can try one form after another in the same place. TakeCut stores what it finds in the
 * ReportBody; its return value tells only whether reading may go on, and *taken whether a cut was
 * met.
 */
#include "reader/BodyCursor.h"

#include "reader/LineMatch.h"

namespace zkexhand::sections {

namespace {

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
    // The five characters of "    (" and the closing ")" come off, hence size minus 6.
    const std::string_view text = line.substr(5, line.size() - 6);
    if (ReadRoomSkipLine(text, section, skip)) return true;
    const size_t skipped = text.find(kSkipped);
    // Searched from the end, so that a lock name holding the same words stays whole; the check
    // below also refuses an empty lock name.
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

}  // namespace

bool StartsWith(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}

bool IsCutLine(std::string_view line) {
    return StartsWith(line, "    (cut short");
}

bool TakeCut(BodyCursor& in, const char* section, ReportBody* body, bool* taken) {
    *taken = false;
    // A fresh SkipLine each round keeps one line's fields, such as forRoom, from showing up in the
    // next.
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

bool TakeNote(BodyCursor& in, std::vector<std::string>* notes) {
    const std::string_view line = in.Line();
    // A cut line has the shape of a note too, so it is left for TakeCut. StartsWith comes before
    // back(), which an empty line does not allow.
    if (in.AtEnd() || !StartsWith(line, "    (") || line.back() != ')' || IsCutLine(line)) return false;
    notes->emplace_back(line.substr(4));
    in.Next();
    return true;
}

bool TakeHeading(BodyCursor& in, std::string_view heading) {
    // Both lines must match before either is consumed; otherwise the empty line stays for the next
    // heading to be tried.
    if (in.AtEnd() || !in.Line().empty() || in.Peek(1) != heading) return false;
    in.Next();
    in.Next();
    return true;
}

}  // namespace zkexhand::sections
