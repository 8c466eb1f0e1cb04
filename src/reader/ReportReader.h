#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The one strict reader of the crash log, shared by the end-to-end tests and the desk tool. It
// accepts only what the report format allows, line by line, and says where it stopped when it
// does not. It knows nothing of the platform: it reads bytes.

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

// A section that faulted while it was written ends at a line naming that exception.
// "    (<step> skipped: the <lock> is held by thread <id>)": a step the report left out
// because it would have waited on a lock that another thread held.
struct SkipLine {
    std::string step;
    std::string lock;
    uint32_t thread = 0;
};

struct CutLine {
    std::string section;  // "head", "listing", "call stack", "version data", "cause", "stack scan"
    uint32_t code = 0, address = 0;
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
    bool cut = false;               // the block ends at a cut line; later fields may be missing
};

struct VersionBlock {
    std::string path;
    std::vector<std::string> lines;  // every line after the path, as printed
    bool cut = false;                // the block ends at a cut line
    bool HasLine(const std::string& line) const;
};

// One line of the stack scan: a stack word that holds a return address into a module.
struct ScanLine {
    uint32_t stackAddress = 0, value = 0, section = 0, offset = 0;
    std::string module;
    bool hasName = false;
    std::string name;
    uint32_t nameOffset = 0;
    uint32_t repeatLines = 0, repeatTimes = 0;  // set on the line a repeat note follows
    uint32_t skippedBefore = 0;                 // bytes skipped just before this line (skip note)
};

struct StackScan {
    bool present = false;
    bool espOutside = false;
    std::vector<ScanLine> lines;
};

struct ReportBody {
    std::vector<ListingLine> listing;  // around the faulting Eip
    std::vector<StackFrame> frames;
    std::vector<StackFrame> fallbackFrames;  // the frame-pointer walk written after a cut walk
    std::vector<VersionBlock> versions;
    std::vector<CutLine> cuts;    // every cut line, in order
    std::vector<SkipLine> skips;  // every step left out for a lock another thread held, in order
    bool hasCause = false;
    std::string cause;                    // the first cause line: "abort() was called", ...
    std::vector<std::string> causeLines;  // every cause line, without its four spaces
    bool hasThrownAt = false;             // the "thrown at" line's place
    ScanLine thrownAt;
    StackScan scan;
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

// What the reader keeps besides the parsed fields. A reader that streams large logs and has
// the bytes at hand keeps neither.
struct ReadOptions {
    bool keepLines = true;  // Report::text, Report::body and every frame's dump lines
};

// Reads one report: text runs from the report's first empty line up to the next report's (or
// the end of the log); firstLine is that line's number in the log, for messages. False with a
// message naming the log's line when the text is not one whole report.
// *errorLine, when given, is set to the line named in the message.
bool ReadReport(const char* text, size_t size, size_t firstLine, Report* report, std::string* error,
                size_t* errorLine = nullptr, const ReadOptions& options = ReadOptions());

// Splits a whole log into reports and checks each; false with a message naming the line.
bool ReadReports(const std::string& log, std::vector<Report>* reports, std::string* error);
