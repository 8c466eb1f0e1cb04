#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/TextSink.h"
#include "triage/Buckets.h"
#include "triage/LogReports.h"

namespace zkexhand {

class Symbolizer;

// One self-contained page over many logs: the buckets with their counts and times, bar charts
// of reports per day and per version of the main module, every bucket's frames (with source
// lines when a symbolizer is given) and its example report in full. Styles and the one script
// are inline; the page asks the network for nothing.
class HtmlPage {
  public:
    explicit HtmlPage(unsigned frames) : buckets_(frames) {}

    // symbolizer may be null; with one the report is grouped by the names it finds.
    void Add(const std::string& log, const LogEntry& entry, Symbolizer* symbolizer = nullptr);
    // symbolized: the reports were added with a symbolizer.
    void Write(bool symbolized, const TextSink& out) const;

  private:
    struct Example {
        std::string text;  // with CR LF line ends; symbolized when a symbolizer was given
        std::map<std::string, std::vector<std::string>> sources;  // by folded module and address
    };

    Buckets buckets_;
    size_t reports_ = 0, damaged_ = 0;
    std::set<std::string> logs_;
    std::map<std::string, size_t> perDay_;                        // "2026-12-22" -> reports
    std::map<std::string, size_t> perVersion_;                    // main module's file version -> reports
    std::map<std::pair<std::string, size_t>, Example> examples_;  // by log and report number
};

// text as HTML character data: markup escaped, bytes that are not UTF-8 as the Latin-1
// characters they would be, control characters other than tab and line ends as U+FFFD, CR
// dropped.
std::string HtmlText(std::string_view text);

// The pieces of the page that the collector's pages share.
// Every day from the first to the last of perDay ("YYYY-MM-DD" -> reports), those without
// reports at 0.
std::vector<std::pair<std::string, size_t>> EveryDay(const std::map<std::string, size_t>& perDay);
// Dotted numbers compare as numbers, "unknown" last.
bool VersionLess(const std::string& a, const std::string& b);
// An inline SVG bar chart: a bar per entry, its count above it and its name below.
std::string BarChart(const char* id, const std::vector<std::pair<std::string, size_t>>& bars);
// The report's text (CR LF lines) with its Cause section moved up after the summary line.
std::string CauseFirst(std::string_view text);

// The file version of the report's main module (its .exe): from the Modules section, or in a
// log without one from the version data of the .exe, else of the faulting module; "unknown"
// when there is none.
std::string MainModuleVersion(const Report& report);

}  // namespace zkexhand
