/*
 * Reads the "System" section and the "Fallback" line of a report. ReadSystem takes facts and notes
 * up to the empty line, keeping each fact as text, and only then has ReadSystemFigures pick
 * numbers out of the collected values, so a section that was cut still yields the figures of the
 * facts it has.
 */
#include <iterator>

#include "base/ReportFormat.h"
#include "reader/BodySections.h"
#include "reader/LineMatch.h"

namespace zkexhand::sections {

namespace {

// The facts of the "System" section, in this order, each at most once.
const char* const kSystemFacts[] = {"Windows", "Processor",       "Code page",
                                    "Process", "Command line",    "Address space",
                                    "Commit",  "Physical memory", "Handles"};

// A value of another form does not fail the report, it only leaves its flag false. The numbers may
// be partly filled by then, so they count only with the flag. "100 MiB free of 2047 MiB, largest
// free block 512 KiB" gives 100, 2047 and 512.
void ReadSystemFigures(SystemSection* system) {
    for (const SystemFact& fact : system->facts) {
        LineMatch m(fact.value);
        if (fact.name == "Windows") system->windows = fact.value;
        if (fact.name == "Code page" && m.Decimal(10, &system->codePage) && m.End())
            system->hasCodePage = true;
        if (fact.name == "Address space" && m.Decimal(10, &system->freeMiB) && m.Literal(" MiB free of ") &&
            m.Decimal(10, &system->totalMiB) && m.Literal(" MiB, largest free block ") &&
            m.Decimal(10, &system->largestFreeKiB) && m.Literal(" KiB"))
            system->hasAddressSpace = true;
    }
}

}  // namespace

bool ReadSystem(BodyCursor& in, ReportBody* body) {
    SystemSection& system = body->system;
    system.present = true;
    // Index of the first fact still allowed. After "Process" it is 4: "Handles" may follow, but
    // "Code page" or a second "Process" runs to the end of the list and fails.
    size_t next = 0;
    while (!in.AtEnd() && !in.Line().empty()) {
        bool cut = false;
        if (!TakeCut(in, "system", body, &cut)) return false;
        if (cut || in.AtEnd() || in.Line().empty() || TakeNote(in, &system.notes)) continue;
        const std::string_view line = in.Line();
        // The first ": " splits the line, so a command line may hold more of them in its value.
        const size_t colon = line.find(": ");
        if (!StartsWith(line, "    ") || colon == std::string_view::npos)
            return in.Fail("system line expected");
        const std::string_view name = line.substr(4, colon - 4);
        while (next < std::size(kSystemFacts) && name != kSystemFacts[next]) ++next;
        if (next == std::size(kSystemFacts)) return in.Fail("a system fact out of order or unknown");
        ++next;
        system.facts.push_back(SystemFact{std::string(name), std::string(line.substr(colon + 2))});
        in.Next();
    }
    ReadSystemFigures(&system);
    return true;
}

bool ReadFallback(BodyCursor& in, ReportBody* body) {
    constexpr std::string_view kPrefix = kFallbackPrefix;
    if (in.AtEnd() || !StartsWith(in.Line(), kPrefix) || in.Line().size() == kPrefix.size())
        return in.Fail("the log the report was meant for expected");
    body->inFallback = true;
    body->meantLog = std::string(in.Line().substr(kPrefix.size()));
    in.Next();
    return true;
}

}  // namespace zkexhand::sections

namespace zkexhand {

// The pointer leads into facts and holds only as long as that vector is left unchanged.
const std::string* SystemSection::Find(const std::string& name) const {
    for (const SystemFact& fact : facts) {
        if (fact.name == name) return &fact.value;
    }
    return nullptr;
}

}  // namespace zkexhand
