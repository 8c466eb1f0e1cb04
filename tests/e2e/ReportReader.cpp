/*
 * Cuts a log into lines, finds where each report begins, and checks each one from its leading
 * empty lines to its last line. ReadReports drives the work: SplitLines yields the lines with
 * their byte offsets, ReadHead checks the first fifteen lines of a report, and ParseReportBody
 * gets the rest. A report is added only after both have passed, so on failure the vector holds the
 * reports before the bad one and error names the line.
 */
#include "ReportReader.h"

#include <regex>

#include "ReportBodyReader.h"

namespace {

const char kSeparator[] = "=========================";
// Two empty lines, the separator, the time stamp, the summary and ten register lines.
constexpr size_t kHeadLines = 5 + 10;

// The two vectors run in parallel: entry i describes line i + 1 of the log.
struct Lines {
    std::vector<std::string> text;
    std::vector<size_t> offset;  // byte offset of each line in the log
};

bool SplitLines(const std::string& log, Lines* lines, std::string* error) {
    size_t at = 0;
    size_t number = 1;
    while (at < log.size()) {
        const size_t end = log.find("\r\n", at);
        if (end == std::string::npos) {
            *error = "line " + std::to_string(number) + ": no CR LF at the end of the log";
            return false;
        }
        std::string line = log.substr(at, end - at);
        // The search above stops at the first CR LF pair, so a CR or LF found here stands alone.
        if (line.find_first_of("\r\n") != std::string::npos) {
            *error = "line " + std::to_string(number) + ": a lone CR or LF inside a line";
            return false;
        }
        lines->text.push_back(line);
        lines->offset.push_back(at);
        // Steps over the CR LF: for a line AB followed by an empty line the offsets are 0 and 4.
        at = end + 2;
        ++number;
    }
    return true;
}

uint32_t Hex(const std::string& text) {
    return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
}

bool Fail(std::string* error, size_t line, const std::string& what, const std::string& text) {
    *error = "line " + std::to_string(line) + ": " + what + ": \"" + text + "\"";
    return false;
}

// The separator, the time stamp, the summary and the ten register lines.
bool ReadHead(const Lines& lines, size_t first, size_t end, Report* report, std::string* error) {
    // The hour is padded with a space, not a zero, so an hour of 9 has two spaces before it.
    static const std::regex time(
        R"(([1-9]|1[0-2])/([1-9]|[12][0-9]|3[01])/[0-9]{4} ( [0-9]|1[0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]:[0-9]{3})");
    static const std::regex summary(
        R"(([0-9A-F]{8}) \((.*)\), Address ([0-9A-F]{8}) \(([0-9A-F]{2,4}):([0-9A-F]{8})\), Faulting module is (.+), )");
    // The order matters: the loop below matches entry i against register line i and takes EIP from
    // entry 6, ESP and EBP from entry 7.
    static const std::regex registers[] = {
        std::regex("EAX=[0-9A-F]{8}"),
        std::regex("EBX=[0-9A-F]{8}"),
        std::regex("ECX=[0-9A-F]{8}"),
        std::regex("EDX=[0-9A-F]{8}"),
        std::regex("ESI=[0-9A-F]{8}"),
        std::regex("EDI=[0-9A-F]{8}"),
        std::regex("CS:EIP=[0-9A-F]{4}:([0-9A-F]{8})"),
        std::regex("SS:ESP=[0-9A-F]{4}:([0-9A-F]{8})  EBP=([0-9A-F]{8})"),
        std::regex("DS=[0-9A-F]{4}  ES=[0-9A-F]{4}  FS=[0-9A-F]{4}  GS=[0-9A-F]{4}"),
        std::regex("Flags=[0-9A-F]{8}"),
    };
    // Must come before the indexing below, which reaches t[first + 14].
    if (end - first < kHeadLines) return Fail(error, first + 1, "report ends inside its head", "");
    const auto& t = lines.text;
    if (!t[first].empty() || !t[first + 1].empty())
        return Fail(error, first + 1, "two empty lines expected", t[first]);
    if (t[first + 2] != kSeparator) return Fail(error, first + 3, "separator expected", t[first + 2]);
    std::smatch m;
    if (!std::regex_match(t[first + 3], m, time))
        return Fail(error, first + 4, "time stamp expected", t[first + 3]);
    report->timeStamp = t[first + 3];
    report->summaryLine = t[first + 4];
    // An empty summary line is allowed and leaves hasSummary false.
    if (!t[first + 4].empty()) {
        if (!std::regex_match(t[first + 4], m, summary))
            return Fail(error, first + 5, "summary expected", t[first + 4]);
        report->hasSummary = true;
        report->summary = ReportSummary{Hex(m[1]), m[2], Hex(m[3]), m[4], Hex(m[5]), m[6]};
    }
    for (size_t i = 0; i < 10; ++i) {
        const size_t index = first + 5 + i;
        if (!std::regex_match(t[index], m, registers[i]))
            return Fail(error, index + 1, "register line expected", t[index]);
        if (i == 6) report->eip = Hex(m[1]);
        if (i == 7) {
            report->esp = Hex(m[1]);
            report->ebp = Hex(m[2]);
        }
    }
    return true;
}

}  // namespace

bool ReadReports(const std::string& log, std::vector<Report>* reports, std::string* error) {
    reports->clear();
    Lines lines;
    if (!SplitLines(log, &lines, error)) return false;
    // A report starts at two empty lines followed by the separator; nothing may precede the first.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < lines.text.size(); ++i) {
        if (lines.text[i].empty() && lines.text[i + 1].empty() && lines.text[i + 2] == kSeparator)
            starts.push_back(i);
    }
    // An empty log is valid and holds no reports; without this return the next check would read
    // lines.text[0] of an empty vector.
    if (lines.text.empty()) return true;
    if (starts.empty() || starts[0] != 0)
        return Fail(error, 1, "the log must begin with a report", lines.text[0]);
    for (size_t r = 0; r < starts.size(); ++r) {
        const size_t first = starts[r];
        // A report runs to the start of the next one, so stray text between two reports is judged
        // as part of the first one's body.
        const size_t end = r + 1 < starts.size() ? starts[r + 1] : lines.text.size();
        Report report;
        report.firstLine = first + 1;
        const size_t endOffset = end < lines.text.size() ? lines.offset[end] : log.size();
        report.text = log.substr(lines.offset[first], endOffset - lines.offset[first]);
        if (!ReadHead(lines, first, end, &report, error)) return false;
        report.bodyFirstLine = first + kHeadLines + 1;
        report.body.assign(lines.text.begin() + static_cast<long>(first + kHeadLines),
                           lines.text.begin() + static_cast<long>(end));
        if (!ParseReportBody(report, &report.parsed, error)) return false;
        reports->push_back(report);
    }
    return true;
}
