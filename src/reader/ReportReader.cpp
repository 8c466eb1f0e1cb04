/*
 * Reads crash and hang reports from text with strict CR LF line ends. ReadReports splits a whole
 * log at its separators and passes each piece to ReadReport, which uses ReadOneReport: that one
 * splits the lines, works out from the last of them whether the report was finished, checks the
 * fixed head and leaves the remaining lines to ParseBodyLines. The cut flags must be set before
 * the head and body are read, because both are judged more leniently for a report cut short.
 * Errors carry the log's line number, counted from firstLine.
 */
#include "reader/ReportReader.h"

#include "base/ReportFormat.h"
#include "reader/LineMatch.h"
#include "reader/ReportBodyReader.h"

namespace zkexhand {

namespace {

constexpr size_t kHeadLines = kReportHeadLines;

// The two vectors run in parallel, so whatever is removed from one must be removed from the other.
// The views point into the text that was split, which has to outlive them.
struct Lines {
    std::vector<std::string_view> text;
    std::vector<size_t> offset;  // byte offset of each line in the text split
};

// Returns false so that callers can return its result directly. ReadReport takes the number back
// out of the message, so the "line N: " start must stay as it is.
bool Fail(std::string* error, size_t line, const std::string& what, std::string_view text) {
    *error = "line " + std::to_string(line) + ": " + what + ": " + QuoteLine(text);
    return false;
}

// Splits text into CR LF lines; firstLine is the number of its first line, for messages.
bool SplitLines(std::string_view all, size_t firstLine, Lines* lines, std::string* error) {
    size_t at = 0;
    size_t number = firstLine;
    while (at < all.size()) {
        const size_t end = all.find('\n', at);
        // The test for end == at comes before all[end - 1], which for an LF at the start of a line
        // would look at the byte before that line, or before the text.
        if (end == std::string_view::npos || end == at || all[end - 1] != '\r') {
            const size_t cr = all.find('\r', at);
            // A last line with neither CR nor LF gets a message of its own; a stray one of either
            // falls through to the next message.
            if (end == std::string_view::npos && cr == std::string_view::npos)
                return Fail(error, number, "the last line ends without CR LF", all.substr(at, 40));
            return Fail(error, number, "a lone CR or LF inside a line", all.substr(at, 40));
        }
        // Leaves out the CR: for "ab\r\n" at is 0 and end is 3, so the line is the two characters
        // "ab".
        const std::string_view line = all.substr(at, end - 1 - at);
        if (line.find('\r') != std::string_view::npos)
            return Fail(error, number, "a lone CR or LF inside a line", line);
        lines->text.push_back(line);
        lines->offset.push_back(at);
        at = end + 1;
        ++number;
    }
    return true;
}

// ([1-9]|1[0-2])/([1-9]|[12][0-9]|3[01])/[0-9]{4} ( [0-9]|1[0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]:[0-9]{3}
bool IsTimeStamp(std::string_view line) {
    LineMatch m(line);
    uint32_t month = 0, day = 0;
    // Decimal refuses a leading zero and so a month or day of 0. The day is held to 31 whatever
    // the month.
    if (!m.Decimal(2, &month) || month > 12 || !m.Literal("/") || !m.Decimal(2, &day) || day > 31 ||
        !m.Literal("/"))
        return false;
    const std::string_view rest = m.Rest();
    // "yyyy hh:mm:ss:mmm"
    if (rest.size() != 17 || rest[4] != ' ' || rest[7] != ':' || rest[10] != ':' || rest[13] != ':')
        return false;
    auto digit = [&](size_t i) { return rest[i] >= '0' && rest[i] <= '9'; };
    // Index 5 is left out because the hour's first place may be a space, as in "2024
    // 9:05:06:007"; it is checked below.
    for (const size_t i : {0u, 1u, 2u, 3u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 16u}) {
        if (!digit(i)) return false;
    }
    const char h0 = rest[5];
    // An hour below ten is padded with a space, so " 9" passes and "09" does not. A first digit of
    // 2 allows 20 to 23.
    if (!(h0 == ' ' || h0 == '1' || (h0 == '2' && rest[6] <= '3'))) return false;
    return rest[8] <= '5' && rest[11] <= '5';
}

// "%08X (%s), Address %08X (%02X:%08X), Faulting module is %s, ". The name may hold anything,
// so the rest of the line is matched from each "), Address " from the right, as the longest
// name that leaves a valid rest.
bool ReadSummary(std::string_view line, ReportSummary* summary) {
    LineMatch m(line);
    if (!m.Hex8(&summary->code) || !m.Literal(" (")) return false;
    const size_t nameStart = m.Position();
    static const std::string_view kAddress = "), Address ";
    static const std::string_view kModule = "), Faulting module is ";
    // Each step searches from at - 1, so the loop moves left. The test for 0 keeps that
    // subtraction from wrapping to npos, which would start the search again at the right end.
    for (size_t at = line.rfind(kAddress); at != std::string_view::npos && at >= nameStart;
         at = at == 0 ? std::string_view::npos : line.rfind(kAddress, at - 1)) {
        // A module name may itself contain "), Address ". The rightmost match then fails one of
        // these checks, and the search goes on to the left.
        LineMatch rest(line.substr(at + kAddress.size()));
        uint32_t section = 0;
        // Skips the eight address digits and " (", ten characters in all.
        const size_t sectionStart = at + kAddress.size() + 10;
        if (!rest.Hex8(&summary->address) || !rest.Literal(" (") || !rest.Hex(2, 4, &section) ||
            !rest.Literal(":") || !rest.Hex8(&summary->offset) || !rest.Literal(kModule))
            continue;
        const std::string_view module = rest.Rest();
        if (module.size() < 3 || module.substr(module.size() - 2) != ", ") continue;
        // The name and the section are stored after the whole rest has matched, so a rejected
        // position leaves no trace in them.
        summary->name = std::string(line.substr(nameStart, at - nameStart));
        summary->section =
            std::string(line.substr(sectionStart, rest.Position() - 10 - 1 - 8 - kModule.size()));
        summary->module = std::string(module.substr(0, module.size() - 2));
        return true;
    }
    return false;
}

// "Hang: thread <id> has not responded for <n> s", in place of a crash's summary.
bool ReadHangSummary(std::string_view line, Report* report) {
    LineMatch m(line);
    return m.Literal(kHangSummaryPrefix) && ReadHangWords(m, &report->hungThread, &report->hangSeconds) &&
           m.End();
}

// The separator, the time stamp, the summary and the ten register lines; t[0] is the log's
// line number base.
bool ReadHead(const std::vector<std::string_view>& t, size_t base, Report* report, std::string* error) {
    // A head the watchdog cut still begins as a report does. One that stopped inside its head
    // with no word of why says nothing a report is read for.
    if (t.size() < kHeadLines && report->cutShort && !report->unfinished && t.size() >= 3 && t[0].empty() &&
        t[1].empty() && t[2] == kSeparatorLine)
        return true;
    if (t.size() < kHeadLines)
        return Fail(error, base + t.size(), "report ends inside its head", t.empty() ? "" : t.back());
    if (!t[0].empty() || !t[1].empty()) return Fail(error, base, "two empty lines expected", t[0]);
    if (t[2] != kSeparatorLine) return Fail(error, base + 2, "separator expected", t[2]);
    if (!IsTimeStamp(t[3])) return Fail(error, base + 3, "time stamp expected", t[3]);
    report->timeStamp = std::string(t[3]);
    report->summaryLine = std::string(t[4]);
    // The sizeof less one leaves out the terminating zero. A line with this prefix must be a valid
    // hang summary; it is not tried as a crash summary afterwards.
    if (t[4].substr(0, sizeof(kHangSummaryPrefix) - 1) == kHangSummaryPrefix) {
        if (!ReadHangSummary(t[4], report)) return Fail(error, base + 4, "hang summary expected", t[4]);
        report->kind = ReportKind::Hang;
    } else if (!t[4].empty()) {
        // An empty summary line is accepted and leaves hasSummary unset.
        if (!ReadSummary(t[4], &report->summary)) return Fail(error, base + 4, "summary expected", t[4]);
        report->hasSummary = true;
    }
    static const char* const kRegisters[] = {"EAX=", "EBX=", "ECX=", "EDX=", "ESI=", "EDI="};
    for (size_t i = 0; i < 10; ++i) {
        // Two empty lines, the separator, the time stamp and the summary take indexes 0 to 4, so
        // the registers are at 5 to 14.
        const size_t index = 5 + i;
        LineMatch m(t[index]);
        // Values read into these two are checked for form and then dropped; EIP, ESP and EBP are
        // the registers stored in the report.
        uint32_t value = 0, segment = 0;
        bool ok = false;
        if (i < 6) {
            ok = m.Literal(kRegisters[i]) && m.Hex8(&value);
        } else if (i == 6) {
            ok = m.Literal("CS:EIP=") && m.Hex(4, 4, &segment) && m.Literal(":") && m.Hex8(&report->eip);
        } else if (i == 7) {
            ok = m.Literal("SS:ESP=") && m.Hex(4, 4, &segment) && m.Literal(":") && m.Hex8(&report->esp) &&
                 m.Literal("  EBP=") && m.Hex8(&report->ebp);
        } else if (i == 8) {
            ok = m.Literal("DS=") && m.Hex(4, 4, &segment) && m.Literal("  ES=") && m.Hex(4, 4, &segment) &&
                 m.Literal("  FS=") && m.Hex(4, 4, &segment) && m.Literal("  GS=") && m.Hex(4, 4, &segment);
        } else {
            ok = m.Literal("Flags=") && m.Hex8(&value);
        }
        if (!ok || !m.End()) return Fail(error, base + index, "register line expected", t[index]);
    }
    return true;
}

bool ReadOneReport(const char* text, size_t size, size_t firstLine, Report* report, std::string* error,
                   const ReadOptions& options) {
    *report = Report{};
    Lines lines;
    // A writer that died may have stopped inside a line: the lines before it are read.
    const std::string_view all(text, size);
    const size_t lastLineEnd = all.rfind('\n');
    // Ends after the last LF: in "abc\r\nde" whole is 5, and "de" is not parsed. With keepLines,
    // report->text still holds it.
    const size_t whole = lastLineEnd == std::string_view::npos ? 0 : lastLineEnd + 1;
    if (!SplitLines(all.substr(0, whole), firstLine, &lines, error)) return false;
    report->firstLine = firstLine;
    if (options.keepLines) report->text.assign(text, size);
    // The end line counts if no partial line follows it. It is removed so that a closing line
    // before it becomes the last one.
    const bool ended = whole == size && !lines.text.empty() && lines.text.back() == kReportEndLine;
    if (ended) {
        lines.text.pop_back();
        lines.offset.pop_back();
    }
    const bool closedCut =
        !lines.text.empty() && (lines.text.back() == kThreadEndedLine || lines.text.back() == kOutOfTimeLine);
    // A closing line means the report was cut, with or without the end line after it. Without
    // either line the report is unfinished; with the end line alone it is complete.
    if (closedCut || !ended) {
        report->cutShort = true;
        // Must be read before the closing line is popped below.
        report->threadEnded = closedCut && lines.text.back() == kThreadEndedLine;
        report->unfinished = !closedCut;
    }
    if (closedCut) {
        lines.text.pop_back();
        lines.offset.pop_back();
    }
    if (report->cutShort) {
        // The empty line before a heading the cut left out.
        while (lines.text.size() > kHeadLines && lines.text.back().empty()) {
            lines.text.pop_back();
            lines.offset.pop_back();
        }
    }
    if (!ReadHead(lines.text, firstLine, report, error)) return false;
    // ReadHead accepts so few lines for a report cut inside its head, and there is no body to
    // parse then.
    if (lines.text.size() < kHeadLines) return true;
    report->bodyFirstLine = firstLine + kHeadLines;
    const std::vector<std::string_view> body(lines.text.begin() + static_cast<long>(kHeadLines),
                                             lines.text.end());
    // Stays index for index with body. The offsets count from the start of the report's text, not
    // from the body.
    const std::vector<size_t> offsets(lines.offset.begin() + static_cast<long>(kHeadLines),
                                      lines.offset.end());
    if (options.keepLines) report->body.assign(body.begin(), body.end());
    return ParseBodyLines(*report, body, offsets, &report->parsed, error, options.keepLines);
}

}  // namespace

const char* ReportKindName(ReportKind kind) {
    return kind == ReportKind::Hang ? "hang" : "crash";
}

// Meaningful for a report with cutShort set; a complete one would also get the last answer.
const char* CutShortReason(const Report& report) {
    if (report.unfinished) return "unfinished";
    return report.threadEnded ? "the thread writing it ended" : "it ran out of time";
}

bool ReadReport(const char* text, size_t size, size_t firstLine, Report* report, std::string* error,
                size_t* errorLine, const ReadOptions& options) {
    if (ReadOneReport(text, size, firstLine, report, error, options)) return true;
    // Every message begins "line N: ".
    if (errorLine != nullptr) *errorLine = static_cast<size_t>(std::stoull(error->substr(5)));
    return false;
}

// Stops at the first report that fails and drops it; those read before it stay in *reports. An
// empty log succeeds with no reports.
bool ReadReports(const std::string& log, std::vector<Report>* reports, std::string* error) {
    reports->clear();
    Lines lines;
    // The whole log is held to CR LF here, so a partial last line fails the call, although
    // ReadReport alone would read the lines before it.
    if (!SplitLines(log, 1, &lines, error)) return false;
    // A report starts at two empty lines followed by the separator; nothing may precede the first.
    std::vector<size_t> starts;
    // Written as i + 2 < size because size - 2 would wrap for a log of fewer than two lines.
    for (size_t i = 0; i + 2 < lines.text.size(); ++i) {
        if (lines.text[i].empty() && lines.text[i + 1].empty() && lines.text[i + 2] == kSeparatorLine)
            starts.push_back(i);
    }
    if (lines.text.empty()) return true;
    if (starts.empty() || starts[0] != 0)
        return Fail(error, 1, "the log must begin with a report", lines.text[0]);
    for (size_t r = 0; r < starts.size(); ++r) {
        const size_t first = starts[r];
        const size_t end = r + 1 < starts.size() ? starts[r + 1] : lines.text.size();
        const size_t begin = lines.offset[first];
        // A report runs up to the two empty lines that open the next one; the last runs to the end
        // of the log.
        const size_t endOffset = end < lines.text.size() ? lines.offset[end] : log.size();
        reports->emplace_back();
        // first is an index from 0 and the log's lines count from 1, hence first + 1.
        if (!ReadReport(log.data() + begin, endOffset - begin, first + 1, &reports->back(), error)) {
            reports->pop_back();
            return false;
        }
    }
    return true;
}

}  // namespace zkexhand
