#include "reader/ReportReader.h"

#include <cstdlib>
#include <regex>

#include "reader/ReportBodyReader.h"

namespace {

const char kSeparator[] = "=========================";
// Two empty lines, the separator, the time stamp, the summary and ten register lines.
constexpr size_t kHeadLines = 5 + 10;

struct Lines {
    std::vector<std::string> text;
    std::vector<size_t> offset;  // byte offset of each line in the text split
};

// Splits text into CR LF lines; firstLine is the number of its first line, for messages.
bool SplitLines(const char* text, size_t size, size_t firstLine, Lines* lines, std::string* error) {
    const std::string_view all(text, size);
    size_t at = 0;
    size_t number = firstLine;
    while (at < all.size()) {
        const size_t end = all.find("\r\n", at);
        if (end == std::string_view::npos) {
            *error = "line " + std::to_string(number) + ": no CR LF at the end of the log";
            return false;
        }
        const std::string_view line = all.substr(at, end - at);
        if (line.find_first_of("\r\n") != std::string_view::npos) {
            *error = "line " + std::to_string(number) + ": a lone CR or LF inside a line";
            return false;
        }
        lines->text.emplace_back(line);
        lines->offset.push_back(at);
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

// The separator, the time stamp, the summary and the ten register lines; t[0] is the log's
// line number base.
bool ReadHead(const std::vector<std::string>& t, size_t base, Report* report, std::string* error) {
    static const std::regex time(
        R"(([1-9]|1[0-2])/([1-9]|[12][0-9]|3[01])/[0-9]{4} ( [0-9]|1[0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]:[0-9]{3})");
    static const std::regex summary(
        R"(([0-9A-F]{8}) \((.*)\), Address ([0-9A-F]{8}) \(([0-9A-F]{2,4}):([0-9A-F]{8})\), Faulting module is (.+), )");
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
    if (t.size() < kHeadLines)
        return Fail(error, base + t.size(), "report ends inside its head", t.empty() ? "" : t.back());
    if (!t[0].empty() || !t[1].empty()) return Fail(error, base, "two empty lines expected", t[0]);
    if (t[2] != kSeparator) return Fail(error, base + 2, "separator expected", t[2]);
    std::smatch m;
    if (!std::regex_match(t[3], m, time)) return Fail(error, base + 3, "time stamp expected", t[3]);
    report->timeStamp = t[3];
    report->summaryLine = t[4];
    if (!t[4].empty()) {
        if (!std::regex_match(t[4], m, summary)) return Fail(error, base + 4, "summary expected", t[4]);
        report->hasSummary = true;
        report->summary = ReportSummary{Hex(m[1]), m[2], Hex(m[3]), m[4], Hex(m[5]), m[6]};
    }
    for (size_t i = 0; i < 10; ++i) {
        const size_t index = 5 + i;
        if (!std::regex_match(t[index], m, registers[i]))
            return Fail(error, base + index, "register line expected", t[index]);
        if (i == 6) report->eip = Hex(m[1]);
        if (i == 7) {
            report->esp = Hex(m[1]);
            report->ebp = Hex(m[2]);
        }
    }
    return true;
}

}  // namespace

namespace {
bool ReadOneReport(const char* text, size_t size, size_t firstLine, Report* report, std::string* error) {
    *report = Report{};
    Lines lines;
    if (!SplitLines(text, size, firstLine, &lines, error)) return false;
    report->firstLine = firstLine;
    report->text.assign(text, size);
    if (!ReadHead(lines.text, firstLine, report, error)) return false;
    report->bodyFirstLine = firstLine + kHeadLines;
    report->body.assign(lines.text.begin() + static_cast<long>(kHeadLines), lines.text.end());
    return ParseReportBody(*report, &report->parsed, error);
}
}  // namespace

bool ReadReport(const char* text, size_t size, size_t firstLine, Report* report, std::string* error,
                size_t* errorLine) {
    if (ReadOneReport(text, size, firstLine, report, error)) return true;
    // Every message begins "line N: ".
    if (errorLine != nullptr)
        *errorLine = static_cast<size_t>(std::strtoull(error->c_str() + 5, nullptr, 10));
    return false;
}

bool ReadReports(const std::string& log, std::vector<Report>* reports, std::string* error) {
    reports->clear();
    Lines lines;
    if (!SplitLines(log.data(), log.size(), 1, &lines, error)) return false;
    // A report starts at two empty lines followed by the separator; nothing may precede the first.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < lines.text.size(); ++i) {
        if (lines.text[i].empty() && lines.text[i + 1].empty() && lines.text[i + 2] == kSeparator)
            starts.push_back(i);
    }
    if (lines.text.empty()) return true;
    if (starts.empty() || starts[0] != 0)
        return Fail(error, 1, "the log must begin with a report", lines.text[0]);
    for (size_t r = 0; r < starts.size(); ++r) {
        const size_t first = starts[r];
        const size_t end = r + 1 < starts.size() ? starts[r + 1] : lines.text.size();
        const size_t begin = lines.offset[first];
        const size_t endOffset = end < lines.text.size() ? lines.offset[end] : log.size();
        reports->emplace_back();
        if (!ReadReport(log.data() + begin, endOffset - begin, first + 1, &reports->back(), error)) {
            reports->pop_back();
            return false;
        }
    }
    return true;
}
