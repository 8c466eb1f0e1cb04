#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zkexhand {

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

// Where a line stands in the report's text: its index among the report's lines (0 is the
// report's first, empty line) and the bytes it takes, its CR LF included, so that a line added
// under it goes at end.
struct TextPlace {
    size_t line = 0;
    size_t begin = 0, end = 0;  // byte offsets into the text the report was read from
};

struct ListingLine {
    bool marked = false;
    uint32_t address = 0;
    std::string bytes;    // the instruction bytes in hex, as printed
    bool failed = false;  // the "??" ... "???" form: the code could not be read
};

// A section that faulted while it was written ends at a line naming that exception.
struct CutLine {
    // "head", "listing", "call stack", "version data", "cause", "stack scan", "threads", "modules",
    // "system", "annotations", "breadcrumbs", "attached files"
    std::string section;
    uint32_t code = 0, address = 0;
};

// A part of a section left out because another thread held a lock it would have waited for:
// "    (<what> skipped: the <lock> is held by thread <thread>)", or because the address space
// had no room for it: "    (<what> skipped: the largest free block of address space is <n> KiB)"
// (lock empty, thread 0). The section goes on after it.
struct SkipLine {
    std::string section;  // as for a cut line
    std::string what, lock;
    uint32_t thread = 0;
    bool forRoom = false;
    uint32_t largestFreeKiB = 0;
};

struct StackFrame {
    uint32_t address = 0, frame = 0;
    std::string filename;
    uint32_t section = 0, offset = 0;
    TextPlace logicalAddressLine;  // where the Logical Address line stands
    bool hasSymbol = false;
    std::string symbol;
    uint32_t symbolOffset = 0;
    bool hasExport = false;
    std::string exportName;
    uint32_t exportOffset = 0;
    std::vector<ListingLine> listing;
    std::vector<std::string> dump;  // the dump lines as printed
    uint32_t dumpHidden = 0;        // bytes of the frame the dump left out (its closing note)
    bool cut = false;               // the block ends at a cut line; later fields may be missing
    bool repeatEnds = false;        // the walk ended after this block at a frame it had written
    uint32_t repeatedFrame = 0;     // that frame's address
    uint32_t repeatsAfter = 0;      // frames at this block's code address folded into it
    bool walkStops = false;         // the walk stopped after this block at its frame bound
    uint32_t walkStoppedAt = 0;     // the frames it had walked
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
    bool atEip = false;                         // "--------" for the stack address: a thread's EIP
    TextPlace place;                            // where the line stands
};

struct StackScan {
    bool present = false;
    bool espOutside = false;
    std::vector<ScanLine> lines;
};

// One thread of the "Threads" section: its registers (or why there are none) and its scan.
struct ThreadEntry {
    uint32_t id = 0;
    bool hasContext = false;
    uint32_t eip = 0, esp = 0, ebp = 0;
    uint32_t error = 0;  // with no context: the system's error code
    bool hasEipLine = false;
    ScanLine eipLine;                // the thread's EIP in a module ("--------" in the stack-address field)
    StackScan scan;                  // its stack scan lines and notes
    std::vector<std::string> notes;  // the thread's own notes, as printed without the indent
    bool cut = false;                // the thread's lines end at a cut line
};

struct ThreadsSection {
    bool present = false;
    std::vector<ThreadEntry> threads;
    uint32_t moreThreads = 0;  // the threads past the listed ones
};

// One image of the "Modules" section.
struct ModuleEntry {
    uint32_t base = 0;
    uint32_t size = 0;
    bool headersRead = false;  // false: the "?" line, only base and path are known
    std::string codeId;        // TimeDateStamp and SizeOfImage, "%08X%x"
    std::string debugId;       // GUID and age of the CodeView record; empty when "-"
    std::string path;
    std::string pdb;                 // the PDB name the CodeView record gives, when it gives one
    std::string version;             // "1.2.3.4" from the image's fixed version information, when it has one
    std::vector<std::string> notes;  // the module's own notes, as printed without the indent
};

// One "    <name>: <value>" line of the "System" section.
struct SystemFact {
    std::string name, value;
};

struct SystemSection {
    bool present = false;
    std::vector<SystemFact> facts;   // in their order
    std::vector<std::string> notes;  // notes, as printed without the indent
    // Read from the facts where they are there.
    std::string windows;  // the "Windows" value
    bool hasCodePage = false;
    uint32_t codePage = 0;
    bool hasAddressSpace = false;
    uint32_t freeMiB = 0, totalMiB = 0, largestFreeKiB = 0;
    // The value of the fact name, or null.
    const std::string* Find(const std::string& name) const;
};

// What the application handed over for the report. Text reads back as the application gave it:
// every escape of a control byte, of '=' in a key and of '<' is taken back.
struct AnnotationEntry {
    std::string key, value;
    bool cut = false;  // the value was longer than the DLL keeps
};
struct BreadcrumbEntry {
    std::string time;  // "YYYY-MM-DD hh:mm:ss.mmm", local time
    uint32_t thread = 0;
    std::string text;
    bool cut = false;
};
struct AttachedFileEntry {
    std::string path;   // as written (escapes and all)
    bool read = false;  // false: why says why not
    std::string why;
    uint64_t size = 0;               // the file's size at the crash
    uint32_t tailBytes = 0;          // the bytes of the tail that were meant to follow
    std::string tail;                // its lines, each ending in '\n'
    std::vector<std::string> notes;  // a short read's note, as printed without the indent
};
struct ContextSections {
    bool hasAnnotations = false, hasBreadcrumbs = false, hasAttachedFiles = false;
    std::vector<AnnotationEntry> annotations;
    std::vector<BreadcrumbEntry> breadcrumbs;  // oldest first
    std::vector<AttachedFileEntry> attachedFiles;
    uint32_t beingChanged = 0;  // entries that were being changed at the crash, so left out
};

struct ReportBody {
    std::vector<ListingLine> listing;  // around the faulting Eip
    std::vector<StackFrame> frames;
    std::vector<StackFrame> fallbackFrames;  // the frame-pointer walk written after a cut walk
    std::vector<VersionBlock> versions;
    std::vector<CutLine> cuts;    // every cut line, in order
    std::vector<SkipLine> skips;  // every skipped-part line, in order
    bool hasCause = false;
    std::string cause;                    // the first cause line: "abort() was called", ...
    std::vector<std::string> causeLines;  // every cause line, without its four spaces
    bool hasThrownAt = false;             // the "thrown at" line's place
    ScanLine thrownAt;                    // no stack address; its place is the cause line's
    StackScan scan;
    ThreadsSection threads;
    bool hasModules = false;           // the "Modules" section is there (older logs lack it)
    std::vector<ModuleEntry> modules;  // by base address
    SystemSection system;
    ContextSections context;
    bool inFallback = false;  // the "Fallback" section: the report is not in its own log
    std::string meantLog;     // the log it was meant for, as written (escapes and all)
};

// What a report stands for: a crash (its head names an exception), or a hang (its head names a
// thread of a process that went on, which had not answered for a while).
enum class ReportKind { Crash, Hang };

// "crash" or "hang", as zke and the collector give it.
const char* ReportKindName(ReportKind kind);

struct Report {
    size_t firstLine = 0;  // 1-based line number of the report's first (empty) line in the log
    std::string text;      // the report's bytes as they stand in the log
    std::string timeStamp;
    ReportKind kind = ReportKind::Crash;
    bool hasSummary = false;  // a crash's summary; a hang's head has none
    ReportSummary summary;
    std::string summaryLine;
    uint32_t hungThread = 0;   // a hang: the thread that had not answered
    uint32_t hangSeconds = 0;  // and for how long
    uint32_t eip = 0, esp = 0, ebp = 0;
    std::vector<std::string> body;  // every line after the register block
    size_t bodyFirstLine = 0;       // the log's line number of body[0]
    ReportBody parsed;              // the body as the strict reader read it
    // The report ends at the watchdog's line, or without the closing line every whole report
    // ends with: what stands before that point was taken as far as it goes, and any part after
    // it (a section, a frame's lines, even the head's) is missing.
    bool cutShort = false;
    bool threadEnded = false;  // cut short because its thread ended; else it ran out of time
    // Cut short with no closing line at all: its writer died (killed, the power cut), or it is
    // still being written. Reports of a DLL that wrote no closing line read so too.
    bool unfinished = false;
};

// Why a report was cut short, as zke and the collector show it: "unfinished", "the thread
// writing it ended" or "it ran out of time".
const char* CutShortReason(const Report& report);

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

}  // namespace zkexhand
