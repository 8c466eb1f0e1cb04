#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "reader/ReportReader.h"
#include "zke/JsonText.h"
#include "zke/Zke.h"

namespace zkexhand {

// Groups reports by signature: what the Cause says died (the thrown type, the assertion, a
// pure virtual call), then the first K frames that say where, each by its function name where
// the report names it, else by module file name (letter case folded) and logical address.
// The frames start at the throw when the report has one; otherwise frames that only say how
// the process died (abort, raise, the C++ runtime's terminate and throw, RaiseException, the
// heap manager's error path, this reporter) are skipped, and a frame in a routine that says
// little alone (memcpy, malloc, HeapFree, ...) joins the frame after it. Logical, not absolute,
// addresses, and names rather than addresses where there are names: a module loaded at two
// bases, or one crash in two builds with symbols, gives one signature.
class Buckets {
  public:
    explicit Buckets(unsigned frames) : frames_(frames) {}

    // True when the report begins a group of its own: it is then that group's example.
    bool Add(const std::string& log, size_t number, const Report& report);
    // Largest group first; times in ISO 8601 ("first_local", "last_local" in JSON: the zone
    // is not known).
    void Write(bool json, bool nameLogs, const TextSink& out) const;

    struct Part {
        std::string module;               // file name as first seen
        std::string address;              // logical address
        std::string function;             // empty when the report names none
        std::vector<std::string> joined;  // the routines folded into this frame, in order
    };

    struct Group {
        std::string lead;         // the cause, or empty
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
    unsigned frames_;
    std::map<std::string, Group> groups_;  // by folded signature
};

// The cause that leads a report's signature: "C++ exception: <type>" (demangled), the
// assertion line, "pure virtual call", or empty.
std::string SignatureLead(const ReportBody& body);

// The key a report's group goes by: the lead, then one line per signature frame (module folded,
// function or logical address, the routines joined into it). Equal keys, one group.
std::string SignatureKey(const std::string& lead, const std::vector<Buckets::Part>& parts);
std::string SignatureKey(const ReportBody& body, unsigned frames);

}  // namespace zkexhand
