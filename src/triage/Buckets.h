#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cli/TextSink.h"
#include "reader/ReportReader.h"
#include "triage/JsonText.h"
#include "triage/Symbolizer.h"

namespace zkexhand {

// Groups reports by signature (SignatureOf). Logical, not absolute, addresses, and names
// rather than addresses where there are names: a module loaded at two bases, or one crash in
// two builds with symbols, gives one signature.
class Buckets {
  public:
    explicit Buckets(unsigned frames) : frames_(frames) {}

    // True when the report begins a group of its own: it is then that group's example.
    // symbols: what symbolization found for the report, or null.
    bool Add(const std::string& log, size_t number, const Report& report,
             const Annotations* symbols = nullptr);
    // Largest group first; times in ISO 8601 ("first_local", "last_local" in JSON: the zone
    // is not known).
    void Write(bool json, bool nameLogs, const TextSink& out) const;

    struct Part {
        std::string module;               // file name as first seen
        std::string address;              // logical address
        std::string function;             // demangled; empty when neither report nor symbols name one
        std::string line;                 // " (file:+distance)" where symbols gave a line
        std::vector<std::string> joined;  // the routines folded into this frame, in order
    };

    struct Group {
        bool hang = false;        // a group of hang reports, never of crashes
        std::string lead;         // the cause, or empty
        std::string title;        // the signature's title
        std::string fault;        // the signature's exception, when its walk named no frame
        Part place;               // the faulting place, as the summary gives it
        std::vector<Part> parts;  // the signature's frames
        size_t count = 0;
        uint64_t firstKey = 0, lastKey = 0;
        std::string first, last;
        std::string exampleLog;
        size_t exampleNumber = 0;
        Json exampleProcess = Json::object();  // the example's process members for JSON
        size_t order = 0;
    };
    // Largest group first; equal counts in the order their first report was read.
    std::vector<const Group*> Sorted() const;

  private:
    // A crash counted already (CrashKey): the group that counts it, and whether only a cut copy
    // of it was seen.
    struct Counted {
        std::string group;
        bool cutOnly = false;
    };

    unsigned frames_;
    std::map<std::string, Group> groups_;     // by folded signature
    std::map<std::string, Counted> crashes_;  // by crash key
};

// The cause line that says most: "C++ exception: <type>" (demangled), the assertion line,
// "pure virtual call", or empty.
std::string LeadLine(const ReportBody& body);
// The same as it leads the report's signature: an assertion's without its folder and line.
std::string SignatureLead(const ReportBody& body);

// What a report's signature is made of: the lead, then at most K frames that say where.
// 1. The first frame is the throw place when the report has one. The frames after it are the
//    walk's past the throw where the walk holds it, else the stack scan's return addresses
//    above the throw's own word (the walk of a report made in the handler starts below it).
//    The leading frames that only say how the process died (abort, raise, assert, the C++
//    runtime's terminate and its throw helpers std::__throw_*, RaiseException, the heap
//    manager's error path, this reporter) are skipped, the throw place among them; among the
//    scan's they are skipped anywhere.
// 2. A frame in a routine that says little alone (memcpy, malloc, HeapFree, ...) joins the
//    frame after it.
// 3. A frame is named by its function, demangled: the one symbolization found (the function
//    the code lies in, outside what was inlined there), else the report's symbol; else by
//    module and logical address. A frame symbolization gives a source line for also carries
//    its file name and the line's distance from the line its function begins on ("f (a.c:+3)"):
//    two throws in one function are two signatures; code that only moved, or a function that
//    grew elsewhere, is not. Where the function's beginning is not known, the line itself.
// 4. When that leaves no frame (a walk that named none: frameless code, a fault inside a
//    runtime helper), the signature is the exception's name, the fault's place (named as in 3.
//    by symbols for the fault's address) and the stack scan's return addresses.
// The lead keeps an assertion's expression and its file's base name, not its folder or line.
// A hang report's signature is made the same way from its hung thread's call stack (the report's
// walk), in a kind of its own: a hang and a crash at one place are two groups.
struct Signature {
    bool hang = false;
    std::string lead;
    // The exception's name (its code where it has none), only when the walk named no frame:
    // the parts then begin with the fault's place and go on with the stack scan's.
    std::string fault;
    std::vector<Buckets::Part> parts;
    // What the group is called: the lead, else the report's cause, else the exception's name
    // and where ("INT_DIVIDE_BY_ZERO in lua.exe!math_fmod"); a hang's is "hang in" and where.
    // Not part of the key.
    std::string title;
    // Each frame as the key holds it, module names folded.
    std::vector<std::string> FrameKeys() const;
    // Each frame as buckets prints it, module names as the report gives them.
    std::vector<std::string> FrameTexts() const;
    // The kind (for a hang), the lead and the frame keys, a line each: what reports group by.
    std::string Key() const;
};
// The one signature rule: the desk's buckets and the collector's both call it.
// symbols: what symbolization found for the report (by the places of its lines), or null.
Signature SignatureOf(const Report& report, unsigned frames, const Annotations* symbols = nullptr);
std::string SignatureKey(const Report& report, unsigned frames, const Annotations* symbols = nullptr);

}  // namespace zkexhand
