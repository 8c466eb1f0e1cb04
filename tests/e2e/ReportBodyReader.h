#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ReportReader.h"

// The lines of a report after its register block: the code listing, the call stack and the
// file version data, read strictly.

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

// Checks the body and fills *body; false with a message naming the log's line.
bool ParseReportBody(const Report& report, ReportBody* body, std::string* error);
bool ReadReportBody(const Report& report, std::string* error);
