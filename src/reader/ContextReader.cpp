/*
 * Reads a report's annotations, breadcrumbs and attached files into body->context. Each section's
 * function sets its has flag, then hands ReadEntries a callback that reads one entry; the loop
 * deals with skip, cut and being-changed lines between entries and stops at an empty line or the
 * end. A callback consumes its entry's lines through the shared BodyCursor and appends the entry,
 * or returns the cursor's failure, which ends the section. Entries appended before a failure stay
 * in the context.
 */
#include "base/ReportFormat.h"
#include "base/TextEscape.h"
#include "reader/BodySections.h"
#include "reader/LineMatch.h"

namespace zkexhand::sections {

namespace {

constexpr std::string_view kIndent = "    ";
constexpr std::string_view kTailIndent = zkexhand::kTailIndent;

// "0" or digits without a leading zero, up to what 64 bits hold.
bool ParseDecimal64(std::string_view text, uint64_t* value) {
    // Twenty digits is the length of UINT64_MAX, so longer text cannot fit. Empty text and "007"
    // are refused here too, and *value is written on success alone.
    if (text.empty() || text.size() > 20 || (text[0] == '0' && text.size() > 1)) return false;
    uint64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, because the product could wrap. With result at
        // 1844674407370955161, a digit of 5 gives exactly UINT64_MAX and passes, while a digit of
        // 6 lowers the limit to 1844674407370955160 and is refused.
        if (result > (UINT64_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

// "    (cut at N bytes)" or "    (<what> was being changed at the crash)": the notes that may
// follow an entry or stand for one. True when the line was one (and taken).
bool TakeCutNote(BodyCursor& in, bool* cut) {
    LineMatch m(in.Line());
    uint32_t bytes = 0;
    if (!m.Literal("    (cut at ") || !m.Decimal(10, &bytes) || !m.Literal(" bytes)") || !m.End())
        return false;
    *cut = true;
    // The cursor moves after a full match, so a line that is not such a note is left for the next
    // matcher.
    in.Next();
    return true;
}

bool TakeBeingChanged(BodyCursor& in, std::string_view what, ContextSections* context) {
    const std::string note = "    (" + std::string(what) + " was being changed at the crash)";
    if (in.Line() != note) return false;
    ++context->beingChanged;
    in.Next();
    return true;
}

// The loop shared by the three sections: up to the empty line of the next section or the end,
// taking skip and cut lines where they stand; entry(in) reads one entry or fails.
template <typename Entry>
bool ReadEntries(BodyCursor& in, ReportBody* body, const char* section, std::string_view what, Entry entry) {
    // entry must move the cursor or fail: nothing else here advances past an ordinary line, and
    // the loop would not end.
    while (!in.AtEnd() && !in.Line().empty()) {
        bool cut = false;
        if (!TakeCut(in, section, body, &cut)) return false;
        // TakeCut may have moved the cursor, so the end and the empty line are tested again before
        // a line is compared or read as an entry.
        if (cut || in.AtEnd() || in.Line().empty() || TakeBeingChanged(in, what, &body->context)) continue;
        if (!entry(in)) return false;
    }
    return true;
}

// "YYYY-MM-DD hh:mm:ss.mmm"
bool IsTime(std::string_view text) {
    // A 'd' stands for one digit, other characters for themselves. The shape alone is tested, so a
    // month of 13 passes.
    constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.ddd";
    if (text.size() != kShape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
    }
    return true;
}

}  // namespace

std::string UnescapeContextText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t codePoint = 0;
        size_t length = 0;
        // The writer escapes single bytes only; any other escape stands as written.
        if (ReadCodePointEscape(text.substr(at), &codePoint, &length) && codePoint < 0x80) {
            out += static_cast<char>(codePoint);
            at += length;
        } else {
            out += text[at++];
        }
    }
    return out;
}

bool ReadAnnotations(BodyCursor& in, ReportBody* body) {
    ContextSections& context = body->context;
    context.hasAnnotations = true;
    return ReadEntries(in, body, "annotations", "an annotation", [&](BodyCursor& cursor) {
        const std::string_view line = cursor.Line();
        // The key ends at the first '=', so "    a=b=c" gives key "a" and value "b=c".
        const size_t equals = line.find('=');
        // A '(' after the indent marks a note, so a key cannot begin with one. The size test must
        // come before the index into the line.
        if (!StartsWith(line, kIndent) || line.size() <= kIndent.size() || line[kIndent.size()] == '(' ||
            equals == std::string_view::npos || equals == kIndent.size())
            return cursor.Fail("annotation line expected");
        AnnotationEntry entry;
        entry.key = UnescapeContextText(line.substr(kIndent.size(), equals - kIndent.size()));
        entry.value = UnescapeContextText(line.substr(equals + 1));
        cursor.Next();
        if (!cursor.AtEnd()) TakeCutNote(cursor, &entry.cut);
        context.annotations.push_back(std::move(entry));
        return true;
    });
}

bool ReadBreadcrumbs(BodyCursor& in, ReportBody* body) {
    ContextSections& context = body->context;
    context.hasBreadcrumbs = true;
    return ReadEntries(in, body, "breadcrumbs", "a breadcrumb", [&](BodyCursor& cursor) {
        const std::string_view line = cursor.Line();
        BreadcrumbEntry entry;
        constexpr size_t kTimeLength = 23;
        // The matcher is built before the line is checked. The size test keeps substr from
        // throwing on a short line, and the empty view then fails at " thread ".
        LineMatch m(line.size() > kIndent.size() + kTimeLength ? line.substr(kIndent.size() + kTimeLength)
                                                               : std::string_view());
        if (!StartsWith(line, kIndent) || !IsTime(line.substr(kIndent.size(), kTimeLength)) ||
            !m.Literal(" thread ") || !m.Decimal(10, &entry.thread) || !m.Literal(": "))
            return cursor.Fail("breadcrumb line expected");
        entry.time = std::string(line.substr(kIndent.size(), kTimeLength));
        entry.text = UnescapeContextText(m.Rest());
        cursor.Next();
        if (!cursor.AtEnd()) TakeCutNote(cursor, &entry.cut);
        context.breadcrumbs.push_back(std::move(entry));
        return true;
    });
}

bool ReadAttachedFiles(BodyCursor& in, ReportBody* body) {
    ContextSections& context = body->context;
    context.hasAttachedFiles = true;
    constexpr std::string_view kPath = kAttachedPathPrefix;
    constexpr std::string_view kSize = kAttachedSizePrefix;
    return ReadEntries(in, body, "attached files", "an attached file", [&](BodyCursor& cursor) {
        if (!StartsWith(cursor.Line(), kPath) || cursor.Line().size() == kPath.size())
            return cursor.Fail("attached file's path line expected");
        AttachedFileEntry file;
        file.path = std::string(cursor.Line().substr(kPath.size()));
        cursor.Next();
        const std::string_view line = cursor.Line();
        LineMatch notRead(line);
        // The prefix is 15 characters and the closing parenthesis one more, so a length above 16
        // means a reason that is not empty: "    (not read: x)" has 17 and gives "x".
        if (notRead.Literal("    (not read: ") && line.size() > 16 && line.back() == ')') {
            file.why = std::string(line.substr(15, line.size() - 16));
            cursor.Next();
            context.attachedFiles.push_back(std::move(file));
            return true;
        }
        const size_t bytesAt = line.find(" bytes, the last ");
        LineMatch tail(bytesAt != std::string_view::npos ? line.substr(bytesAt) : std::string_view());
        // The npos test must precede the subtraction. Decimal refuses a leading zero, so "0" is
        // tried as a literal first; a failed Literal does not move, which lets Decimal start at
        // the same place. A tail of 200 bytes for a file of 100 is refused.
        if (!StartsWith(line, kSize) || bytesAt == std::string_view::npos ||
            !ParseDecimal64(line.substr(kSize.size(), bytesAt - kSize.size()), &file.size) ||
            !tail.Literal(" bytes, the last ") || !(tail.Literal("0") || tail.Decimal(10, &file.tailBytes)) ||
            !tail.Literal(" follow") || !tail.End() || file.tailBytes > file.size)
            return cursor.Fail("attached file's size line or why it was not read expected");
        file.read = true;
        cursor.Next();
        // Each tail line gets a '\n' back, the last one too, so the length of file.tail need not
        // equal tailBytes.
        while (!cursor.AtEnd() && StartsWith(cursor.Line(), kTailIndent)) {
            file.tail += UnescapeContextText(cursor.Line().substr(kTailIndent.size()));
            file.tail += '\n';
            cursor.Next();
        }
        // A cut line is left in place here, because ReadEntries takes it through TakeCut on its
        // next pass.
        if (!cursor.AtEnd() && StartsWith(cursor.Line(), "    (") && !IsCutLine(cursor.Line()) &&
            cursor.Line().find(" of them could be read, error ") != std::string_view::npos)
            TakeNote(cursor, &file.notes);
        context.attachedFiles.push_back(std::move(file));
        return true;
    });
}

}  // namespace zkexhand::sections
