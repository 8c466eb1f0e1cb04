#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The one strict reader of the crash log that every end-to-end test uses. It accepts only
// what the report format allows, line by line, and says where it stopped when it does not.

struct ReportSummary {
    uint32_t code = 0;
    std::string name;
    uint32_t address = 0;
    std::string section;  // as printed: at least two hex digits
    uint32_t offset = 0;
    std::string module;
};

struct ListingLine {
    bool marked = false;
    uint32_t address = 0;
    std::string bytes;    // the instruction bytes in hex, as printed
    bool failed = false;  // the "??" ... "???" form: the code could not be read
};

struct StackFrame {
    uint32_t address = 0, frame = 0;
    std::string filename;
    uint32_t section = 0, offset = 0;
    bool hasSymbol = false;
    std::string symbol;
    uint32_t symbolOffset = 0;
    bool hasExport = false;
    std::string exportName;
    uint32_t exportOffset = 0;
    std::vector<ListingLine> listing;
    std::vector<std::string> dump;  // the dump lines as printed
};

struct VersionBlock {
    std::string path;
    std::vector<std::string> lines;  // every line after the path, as printed
    bool HasLine(const std::string& line) const;
};

struct ReportBody {
    std::vector<ListingLine> listing;  // around the faulting Eip
    std::vector<StackFrame> frames;
    std::vector<VersionBlock> versions;
};

struct Report {
    size_t firstLine = 0;  // 1-based line number of the report's first (empty) line in the log
    std::string text;      // the report's bytes as they stand in the log
    std::string timeStamp;
    bool hasSummary = false;
    ReportSummary summary;
    std::string summaryLine;
    uint32_t eip = 0, esp = 0, ebp = 0;
    std::vector<std::string> body;  // every line after the register block
    size_t bodyFirstLine = 0;       // the log's line number of body[0]
    ReportBody parsed;              // the body as the strict reader read it
};

// Splits a whole log into reports and checks each; false with a message naming the line.
bool ReadReports(const std::string& log, std::vector<Report>* reports, std::string* error);
