#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "reader/ReportReader.h"
#include "zke/Zke.h"

// Groups reports by signature: the faulting module's file name (letter case folded) and
// logical address, then the module and logical address of the first K frames. Logical, not
// absolute, addresses: a module loaded at two bases gives one signature.
class Buckets {
  public:
    explicit Buckets(unsigned frames) : frames_(frames) {}

    // True when the report begins a group of its own: it is then that group's example.
    bool Add(const std::string& log, size_t number, const Report& report);
    // Times in ISO 8601 ("first_local", "last_local" in JSON: the zone is not known).
    void Write(bool json, bool nameLogs, const TextSink& out) const;

    struct Part {
        std::string module;  // file name as first seen
        std::string address;
    };
    struct Group {
        std::vector<Part> parts;  // the faulting place, then the frames
        size_t count = 0;
        uint64_t firstKey = 0, lastKey = 0;
        std::string first, last;
        std::string exampleLog;
        size_t exampleNumber = 0;
        std::string exampleProcess;  // the example's process members for JSON
        size_t order = 0;
    };
    // Largest group first; equal counts in the order their first report was read.
    std::vector<const Group*> Sorted() const;

  private:
    unsigned frames_;
    std::map<std::string, Group> groups_;  // by folded signature
};
