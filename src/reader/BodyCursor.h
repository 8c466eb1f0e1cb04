#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "reader/LineMatch.h"
#include "reader/ReportBodyReader.h"

// The shared core of the body's section readers: the cursor over the lines, the cut and skip
// lines that may stand inside any section, and the notes and headings between sections.
namespace zkexhand::sections {

// A cursor over the body lines that knows each line's number in the log.
class BodyCursor {
  public:
    BodyCursor(const std::vector<std::string_view>& lines, const std::vector<size_t>& offsets,
               size_t firstLine, std::string* error, bool keepDumpLines)
        : keepDump(keepDumpLines), lines_(lines), offsets_(offsets), firstLine_(firstLine), error_(error) {}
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

bool StartsWith(std::string_view text, std::string_view head);
bool IsCutLine(std::string_view line);

// "    (cut short by exception %08X at %08X)": the section being written faulted here.
// Skipped-part lines, which may stand where a cut line may, are taken first; the section
// goes on after them.
bool TakeCut(BodyCursor& in, const char* section, ReportBody* body, bool* taken);
// "    (<text>)": a note of a whole-process section; text without the indent.
bool TakeNote(BodyCursor& in, std::vector<std::string>* notes);
// "" then the heading of an optional section.
bool TakeHeading(BodyCursor& in, std::string_view heading);

}  // namespace zkexhand::sections
