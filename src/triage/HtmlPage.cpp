/*
 * Builds one self-contained HTML page from crash log entries: bar charts of reports per day and
 * per version of the main module, a filterable table of buckets, and an example report for each
 * bucket. Add takes the entries one at a time, counts them, groups them and keeps the text of
 * reports chosen as examples. Write then turns those counts and groups into markup, without
 * changing them, and passes it to a sink piece by piece. The two meet at the pair of log name and
 * report number, under which Add stores an example and Write looks it up. Report text goes through
 * HtmlText on its way into the markup.
 */
#include "triage/HtmlPage.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "triage/ReportQueries.h"
#include "triage/Symbolizer.h"

namespace zkexhand {

namespace {

// The selectors repeat ids and class names that Write and BarChart put into the markup, so a
// rename has to be made in both places. The :target rules tint the table row or example heading
// that a link within the page has just jumped to.
const char kStyle[] =
    "body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#1b1f24;background:#fff}"
    "h1{font-size:1.5em;margin:0 0 .3em}h2{font-size:1.2em;margin:1.5em 0 .5em}"
    ".summary{color:#444}.charts{display:flex;flex-wrap:wrap;gap:2em}"
    "figure{margin:0}figcaption{font-weight:600;margin-bottom:.3em}"
    "svg text{font:11px sans-serif;fill:#333}.bar{fill:#3b6fb6}.bar:hover{fill:#d9822b}"
    "table{border-collapse:collapse;width:100%}th,td{border-bottom:1px solid #ddd;padding:.35em .5em;"
    "text-align:left;vertical-align:top}th{background:#f0f3f7}td.n{text-align:right}td.example{white-space:"
    "nowrap}"
    "code,pre{font:12px/1.35 ui-monospace,monospace}ol.frames{margin:.2em 0 0;padding-left:1.6em}"
    ".src{color:#2d6a2d;white-space:pre-wrap}td "
    "code,.src{overflow-wrap:anywhere}pre{background:#f6f8fa;border:1px solid #ddd;padding:.6em;"
    "overflow:auto;max-height:40em}#filter{margin:.3em 0 .6em;padding:.3em;width:24em}"
    "tr.bucket:target,section:target h3{background:#fff4cc}";

// Shows only the rows whose text holds what is typed in the filter box, and how many.
const char kScript[] =
    "(function(){var box=document.getElementById('filter');"
    "var rows=document.querySelectorAll('#buckets tbody tr');var shown=document.getElementById('shown');"
    "function filter(){var q=box.value.toLowerCase();var n=0;"
    "for(var i=0;i<rows.length;i++){var hide=q!==''&&rows[i].textContent.toLowerCase().indexOf(q)<0;"
    "rows[i].hidden=hide;if(!hide)n++;}shown.textContent=n+' of '+rows.length+' buckets shown';}"
    "box.addEventListener('input',filter);filter();})();";

// Days from 1970-01-01 of a proleptic Gregorian date, and back (the civil-date algorithm).
long DaysFromCivil(long y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day falls at the end of its year and shifts no later
    // month; January and February belong to the year before.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 to round down; yoe then
    // stays within 0 to 399.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The month term gives the days before each month counted from March: 0 for March, 31 for
    // April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 2024-03-01, era is 5, yoe 24, doy 0 and doe 8766, which gives 730485 + 8766 - 719468 =
    // 19783.
    return era * 146097 + static_cast<long>(doe) - 719468;
}

// Undoes DaysFromCivil step by step: 19783 becomes 739251 after the shift, then era 5, doe 8766,
// yoe 24, doy 0, and so "2024-03-01".
std::string CivilFromDays(long z) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days before dividing by 365. Without them the last day of
    // a four-year cycle, doe 1460, would land in year 4 instead of year 3.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const long y = static_cast<long>(yoe) + era * 400 + (m <= 2);
    char text[48];  // room for any year a long holds, so no day is ever cut short
    std::snprintf(text, sizeof(text), "%04ld-%02u-%02u", y, m, d);
    return text;
}

// Leaves *days untouched when it returns false. The day is checked against 31 whatever the month.
bool ParseDay(const std::string& day, long* days) {
    unsigned y = 0, m = 0, d = 0;
    if (std::sscanf(day.c_str(), "%4u-%2u-%2u", &y, &m, &d) != 3 || m < 1 || m > 12 || d < 1 || d > 31)
        return false;
    *days = DaysFromCivil(static_cast<long>(y), m, d);
    return true;
}

}  // namespace

// Every day from the first to the last, those without reports at 0; as counted when the span
// is longer than kMaxDays (or a day is not a date).
constexpr long kMaxDays = 3 * 366;
std::vector<std::pair<std::string, size_t>> EveryDay(const std::map<std::string, size_t>& perDay) {
    std::vector<std::pair<std::string, size_t>> days(perDay.begin(), perDay.end());
    long first = 0, last = 0;
    // The map is ordered by text, which for dates written year first with four digits is also
    // order in time, so its two ends give the span. The limit keeps one stray, far-off date from
    // stretching the chart over thousands of empty days.
    if (days.empty() || !ParseDay(days.front().first, &first) || !ParseDay(days.back().first, &last) ||
        last - first > kMaxDays)
        return days;
    std::vector<std::pair<std::string, size_t>> every;
    // Reports on 2024-02-28 and 2024-03-01 alone yield three entries, with 2024-02-29 between them
    // at 0.
    for (long day = first; day <= last; ++day) {
        const std::string name = CivilFromDays(day);
        const auto found = perDay.find(name);
        every.push_back({name, found == perDay.end() ? 0 : found->second});
    }
    return every;
}

// Dotted numbers compare as numbers, "unknown" last.
bool VersionLess(const std::string& a, const std::string& b) {
    // Decides when exactly one side is "unknown"; two unknowns go on to the loop and compare as
    // equal.
    if ((a == "unknown") != (b == "unknown")) return b == "unknown";
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        unsigned long x = 0, y = 0;
        size_t ni = i, nj = j;
        // Nine digits at most are taken at a time, so the value fits an unsigned long even where
        // that has 32 bits.
        while (ni < a.size() && a[ni] >= '0' && a[ni] <= '9' && ni - i < 9)
            x = x * 10 + static_cast<unsigned long>(a[ni++] - '0');
        while (nj < b.size() && b[nj] >= '0' && b[nj] <= '9' && nj - j < 9)
            y = y * 10 + static_cast<unsigned long>(b[nj++] - '0');
        // A part that does not start with a digit on either side ends the numeric comparison, and
        // the remainders are compared as text.
        if (ni == i || nj == j) return a.substr(i) < b.substr(j);
        // "1.9" sorts before "1.10" here because 9 < 10, where a text comparison would put them
        // the other way round.
        if (x != y) return x < y;
        i = ni + (ni < a.size() ? 1 : 0);
        j = nj + (nj < b.size() ? 1 : 0);
    }
    // Neither index passes the end of its string, so the subtractions cannot wrap. With equal
    // parts so far, the version with less left comes first: "1.2" before "1.2.0".
    return a.size() - i < b.size() - j;
}

// A bar per entry, its count above it and its name below, turned when there are many.
std::string BarChart(const char* id, const std::vector<std::pair<std::string, size_t>>& bars) {
    // Starting at 1 keeps the height calculation from dividing by zero when there are no bars or
    // all counts are 0.
    size_t top = 1;
    for (const auto& bar : bars) top = std::max(top, bar.second);
    const bool turned = bars.size() > 8;
    const size_t barWidth = bars.size() > 60 ? 8 : bars.size() > 20 ? 16 : 36;
    const size_t gap = barWidth / 4 + 2, height = 160, labels = turned ? 80 : 24, left = 40;
    // Ten bars give a width of 36, a gap of 11 and a chart 80 + 10 * 47 = 550 wide; three bars
    // would need 221 and get the minimum of 240.
    const size_t width = std::max<size_t>(240, left * 2 + bars.size() * (barWidth + gap));
    // The id is written unescaped, so callers must pass text that is fit for an attribute.
    std::string svg = "<svg id=\"" + std::string(id) + "\" width=\"" + std::to_string(width) +
                      "\" height=\"" + std::to_string(height + labels + 16) + "\" role=\"img\">";
    for (size_t i = 0; i < bars.size(); ++i) {
        // Multiplying before dividing keeps the proportion in whole numbers. A count of 1 against
        // a top of 1000 would round to 0, so any count above zero gets at least one pixel.
        const size_t h = bars[i].second == 0 ? 0 : std::max<size_t>(1, bars[i].second * height / top);
        const size_t x = left + i * (barWidth + gap), y = 16 + height - h;
        const std::string name = HtmlText(bars[i].first), count = std::to_string(bars[i].second);
        svg += "<rect class=\"bar\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
               "\" width=\"" + std::to_string(barWidth) + "\" height=\"" + std::to_string(h) + "\"><title>" +
               name + ": " + count + "</title></rect>";
        // Beyond 60 bars the counts would run into each other; the rect's title still shows them
        // on hover.
        if (!turned || bars.size() <= 60)
            svg += "<text x=\"" + std::to_string(x + barWidth / 2) + "\" y=\"" + std::to_string(y - 3) +
                   "\" text-anchor=\"middle\">" + count + "</text>";
        const size_t labelY = 16 + height + 12;
        // Rounds up so that at most 30 names are drawn: 100 bars give a step of 4 and 25 names.
        const size_t every = bars.size() > 60 ? (bars.size() + 29) / 30 : 1;
        if (i % every != 0) continue;
        if (turned)
            svg += "<text transform=\"translate(" + std::to_string(x + barWidth / 2 + 4) + "," +
                   std::to_string(labelY - 6) + ") rotate(60)\">" + name + "</text>";
        else
            svg += "<text x=\"" + std::to_string(x + barWidth / 2) + "\" y=\"" + std::to_string(labelY) +
                   "\" text-anchor=\"middle\">" + name + "</text>";
    }
    return svg + "</svg>";
}

namespace {

// The source lines symbolize adds under each frame of the example, by the frame's module
// (letter case folded) and logical address, without their indent; the first frame of that
// place counts.
std::map<std::string, std::vector<std::string>> SourceLines(const Report& report,
                                                            const Annotations& annotations) {
    // Holds pointers into the caller's annotations, which outlive this map.
    std::map<size_t, const Annotation*> byLine;
    for (const Annotation& annotation : annotations) byLine[annotation.place.line] = &annotation;
    std::map<std::string, std::vector<std::string>> lines;
    const auto add = [&](const std::string& module, uint32_t section, uint32_t offset,
                         const TextPlace& place) {
        // The key must be put together as in Write, which joins the folded module of a signature
        // part and its address. FileNameOf drops the directory here, so the part's module has to
        // be a bare file name to match.
        auto [it, added] =
            lines.try_emplace(FoldCase(FileNameOf(module)) + " " + FrameAddress(section, offset));
        const auto found = byLine.find(place.line);
        // try_emplace has made the entry even if this frame has no annotation, so a later frame at
        // the same place cannot fill it.
        if (!added || found == byLine.end()) return;
        // Drops the four-character indent; substr throws for a line shorter than that.
        for (const std::string& line : found->second->lines) it->second.push_back(line.substr(4));
    };
    // The order of these passes sets which frame wins a place: the stack walk, the fallback walk,
    // the throw place, then the scan lines.
    for (const auto* walk : {&report.parsed.frames, &report.parsed.fallbackFrames}) {
        for (const StackFrame& frame : *walk)
            add(frame.filename, frame.section, frame.offset, frame.logicalAddressLine);
    }
    // A signature's first frame may be the throw place, the ones after it scan lines.
    const ScanLine& at = report.parsed.thrownAt;
    if (report.parsed.hasThrownAt) add(at.module, at.section, at.offset, at.place);
    for (const ScanLine& line : report.parsed.scan.lines)
        add(line.module, line.section, line.offset, line.place);
    return lines;
}

}  // namespace

// The report's text with its Cause section (up to the empty line after it) moved up after
// the summary line, before the registers and the listing: what died is read first.
std::string CauseFirst(std::string_view text) {
    static const std::string_view kCause = "\r\nCause:\r\n", kRegisters = "\r\nEAX=";
    const size_t cause = text.find(kCause);
    const size_t registers = text.find(kRegisters);
    // A text without either marker, or with its cause already ahead of the registers, comes back
    // as it was, so a second call changes nothing.
    if (cause == std::string::npos || registers == std::string::npos || registers > cause)
        return std::string(text);
    // Adding 2 steps over the line break that kCause begins with. The section ends after the break
    // of its last line, or with the text if no empty line follows.
    size_t end = text.find("\r\n\r\n", cause + 2);
    end = end == std::string::npos ? text.size() : end + 2;
    std::string_view rest = text.substr(end);
    if (rest.substr(0, 2) == "\r\n") rest.remove_prefix(2);  // the empty line after it moves with it
    std::string moved(text.substr(0, registers + 2));
    moved.append(text.substr(cause + 2, end - cause - 2)).append("\r\n");
    // This piece runs from the first register line through the line break before "Cause:", so no
    // byte between the two is lost or doubled. Summary, registers, cause, rest becomes summary,
    // cause, registers, rest.
    return moved.append(text.substr(registers + 2, cause - registers)).append(rest);
}

namespace {

// Write numbers buckets and examples from 1 in the same group order, so "bucket-3" and "example-3"
// link to each other.
std::string Anchor(const char* kind, size_t index) {
    return std::string(kind) + "-" + std::to_string(index);
}

}  // namespace

// Makes text fit for element content and for double-quoted attributes; single quotes are not
// escaped, so it must not go into a single-quoted attribute.
std::string HtmlText(std::string_view text) {
    std::string html;
    html.reserve(text.size() + text.size() / 8);
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            const size_t length = Utf8Length(text, at);
            if (length > 0) {
                html.append(text.substr(at, length));
                at += length;
                continue;
            }
            // A byte that starts no UTF-8 sequence is read as Latin-1 and written as two bytes,
            // which keeps the page valid UTF-8: 0xE9 becomes 0xC3 0xA9.
            html += static_cast<char>(0xC0 | (c >> 6));
            html += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c == '&') {
            html += "&amp;";
        } else if (c == '<') {
            html += "&lt;";
        } else if (c == '>') {
            html += "&gt;";
        } else if (c == '"') {
            // Carriage returns are dropped, leaving a plain newline from each CRLF.
            html += "&quot;";
        } else if (c == '\r') {
        } else if (c < 0x20 && c != '\n' && c != '\t') {
            // Other control characters are shown as U+FFFD, the replacement character.
            html += "\xEF\xBF\xBD";
        } else {
            html += static_cast<char>(c);
        }
        ++at;
    }
    return html;
}

namespace {
bool IsExe(const std::string& path) {
    const std::string name = FoldCase(FileNameOf(path));
    // The name must be longer than the extension, so a file called just ".exe" does not count.
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0;
}
}  // namespace

std::string MainModuleVersion(const Report& report) {
    if (report.parsed.hasModules) {
        for (const ModuleEntry& module : report.parsed.modules) {
            // The first executable in the list settles the answer, even when its version is empty;
            // the version blocks below are consulted if the list holds no executable.
            if (IsExe(module.path)) return module.version.empty() ? "unknown" : module.version;
        }
    }
    // Older logs: the version data of the modules on the stack.
    const VersionBlock* chosen = nullptr;
    for (const VersionBlock& block : report.parsed.versions) {
        if (chosen == nullptr && IsExe(block.path)) chosen = &block;
    }
    // Without an executable among the blocks, the first one for the module named in the summary is
    // used.
    for (const VersionBlock& block : report.parsed.versions) {
        if (chosen == nullptr && report.hasSummary && FoldCase(block.path) == FoldCase(report.summary.module))
            chosen = &block;
    }
    if (chosen != nullptr) {
        for (const std::string& line : chosen->lines) {
            // The prefix, with its four-space indent, is 17 characters long, and what follows it
            // is the version.
            if (line.compare(0, 17, "    File Version ") == 0) return line.substr(17);
        }
    }
    return "unknown";
}

// A damaged entry still counts its log as read, but reaches neither the charts nor the buckets.
// With a symbolizer, the annotations also go into the grouping, so signature parts can carry
// function names.
void HtmlPage::Add(const std::string& log, const LogEntry& entry, Symbolizer* symbolizer) {
    logs_.insert(log);
    if (!entry.whole) {
        ++damaged_;
        return;
    }
    ++reports_;
    ++perDay_[IsoTime(entry.report.timeStamp).substr(0, 10)];
    ++perVersion_[MainModuleVersion(entry.report)];
    if (symbolizer == nullptr) {
        // The text is kept when the buckets report that they took this entry as an example. Write
        // fetches examples with at(), which throws for a missing key, so an example named by a
        // group must have been stored here.
        if (buckets_.Add(log, entry.number, entry.report))
            examples_[{log, entry.number}] = Example{CauseFirst(entry.text), {}};
        return;
    }
    const Annotations annotations = symbolizer->Annotate(entry.report);
    if (!buckets_.Add(log, entry.number, entry.report, &annotations)) return;
    std::string symbolized;
    WriteAnnotated(entry.text, annotations, [&](std::string_view text) { symbolized.append(text); });
    // The cause is moved after annotating, because annotations are placed by positions in the
    // entry's original text.
    examples_[{log, entry.number}] = Example{CauseFirst(symbolized), SourceLines(entry.report, annotations)};
}

// The symbolized flag just adds a note to the example headings; whether the texts carry
// annotations was settled by the symbolizer given to Add.
void HtmlPage::Write(bool symbolized, const TextSink& out) const {
    const std::vector<const Buckets::Group*> groups = buckets_.Sorted();
    const std::string count = std::to_string(reports_) + " report" + (reports_ == 1 ? "" : "s");
    out("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>zke: " + count +
        " in " + std::to_string(groups.size()) + " buckets</title>\n<style>" + kStyle +
        "</style>\n</head>\n<body>\n");
    out("<h1>Crash reports</h1>\n<p class=\"summary\">" + count + " from " + std::to_string(logs_.size()) +
        " log" + (logs_.size() == 1 ? "" : "s") + " in " + std::to_string(groups.size()) + " buckets" +
        (damaged_ ? ", " + std::to_string(damaged_) + " damaged entries not counted" : "") +
        ". Times are the reports' local time as written; the zone is not known.</p>\n");

    std::vector<std::pair<std::string, size_t>> versions(perVersion_.begin(), perVersion_.end());
    // The map holds versions in text order, so they are sorted again by number for the chart.
    std::sort(versions.begin(), versions.end(),
              [](const auto& a, const auto& b) { return VersionLess(a.first, b.first); });
    out("<div class=\"charts\">\n<figure><figcaption>Reports per day</figcaption>" +
        BarChart("per-day", EveryDay(perDay_)) +
        "</figure>\n<figure><figcaption>Reports per version of the main module</figcaption>" +
        BarChart("per-version", versions) + "</figure>\n</div>\n");

    out("<h2>Buckets</h2>\n<input id=\"filter\" type=\"search\" placeholder=\"filter: module, address, "
        "function\" aria-label=\"filter the buckets\"> <span id=\"shown\"></span>\n<table "
        "id=\"buckets\">\n<thead><tr><th>#</th>"
        "<th>reports</th><th>first seen</th><th>last seen</th><th>signature</th><th>example</th></tr></thead>"
        "\n<tbody>\n");
    for (size_t i = 0; i < groups.size(); ++i) {
        const Buckets::Group& g = *groups[i];
        const std::map<std::string, std::vector<std::string>>& sources =
            examples_.at({g.exampleLog, g.exampleNumber}).sources;
        std::string row =
            "<tr class=\"bucket\" id=\"" + Anchor("bucket", i + 1) + "\"><td class=\"n\">" +
            std::to_string(i + 1) + "</td><td class=\"n\">" + std::to_string(g.count) + "</td><td>" +
            HtmlText(IsoTime(g.first)) + "</td><td>" + HtmlText(IsoTime(g.last)) + "</td><td>" +
            (g.title.empty() ? "" : "<div class=\"cause\">" + HtmlText(g.title) + "</div>") + "<code>" +
            HtmlText(g.hang ? std::string("hang") : g.place.module + " " + g.place.address) +
            "</code><ol class=\"frames\">";
        for (size_t f = 0; f < g.parts.size(); ++f) {
            // Shows function and line where known, else the address. The source lookup below uses
            // the address in both cases, since SourceLines keys by it.
            const std::string name =
                g.parts[f].function.empty() ? g.parts[f].address : g.parts[f].function + g.parts[f].line;
            row += "<li><code>" + HtmlText(g.parts[f].module + " " + name) + "</code>";
            const auto found = sources.find(FoldCase(g.parts[f].module) + " " + g.parts[f].address);
            if (found != sources.end()) {
                for (const std::string& line : found->second)
                    row += "<div class=\"src\">" + HtmlText(line) + "</div>";
            }
            row += "</li>";
        }
        row += "</ol></td><td class=\"example\"><a href=\"#" + Anchor("example", i + 1) + "\">" +
               HtmlText(std::string(FileNameOf(g.exampleLog)) + " #" + std::to_string(g.exampleNumber)) +
               "</a></td></tr>\n";
        out(row);
    }
    out("</tbody>\n</table>\n<h2>Example reports</h2>\n");
    for (size_t i = 0; i < groups.size(); ++i) {
        const Buckets::Group& g = *groups[i];
        const Example& example = examples_.at({g.exampleLog, g.exampleNumber});
        out("<section class=\"example\" id=\"" + Anchor("example", i + 1) + "\"><h3><a href=\"#" +
            Anchor("bucket", i + 1) + "\">Bucket " + std::to_string(i + 1) +
            "</a>: " + HtmlText(g.exampleLog) + " report " + std::to_string(g.exampleNumber) +
            (symbolized ? " (symbolized)" : "") + "</h3>\n<pre>");
        out(HtmlText(example.text));
        out("</pre></section>\n");
    }
    // The script looks up the filter box and the rows as soon as it runs, so it has to come after
    // them in the page.
    out(std::string("<script>") + kScript + "</script>\n</body>\n</html>\n");
}

}  // namespace zkexhand
