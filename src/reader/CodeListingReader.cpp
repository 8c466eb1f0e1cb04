/*
 * Parses code listings, checking each line by its shape and the whole by its addresses.
 * ReadListing is the general reader, used for the code of a stack frame as well. ReadFaultListing
 * wraps it for the listing at the fault: it sorts the cuts around it into those of the head and
 * those of the listing, and ties the marked line to report.eip. The line that ends a listing is
 * left for the caller.
 */
#include "base/Hex.h"
#include "reader/BodySections.h"
#include "reader/LineMatch.h"

namespace zkexhand::sections {

namespace {

// "(------>| {7}) ([0-9a-f]{8}) ((?:[0-9a-f]{2})+) +(\S.*)", or the one failure form
// "------> %08x " then whole bytes, "??", spaces and "???", 37 characters in all.
bool ReadListingLine(std::string_view line, bool first, ListingLine* entry) {
    LineMatch m(line);
    if (m.Literal("------> "))
        entry->marked = true;
    else if (!m.Literal("        "))
        return false;
    if (!m.LowerHex(8, &entry->address) || !m.Literal(" ")) return false;
    const std::string_view rest = m.Rest();
    size_t hex = 0;
    while (hex < rest.size() && HexDigitValue(rest[hex], HexLetters::Lower) >= 0) ++hex;
    // Only whole bytes are kept, two digits each; a line with an odd digit is refused by both
    // forms below.
    const std::string_view bytes = rest.substr(0, hex - hex % 2);
    size_t at = hex;
    if (hex >= 2 && hex % 2 == 0 && at < rest.size() && rest[at] == ' ') {
        while (at < rest.size() && rest[at] == ' ') ++at;
        if (at < rest.size()) {
            entry->bytes = std::string(bytes);
            return true;
        }
    }
    // The failure form: the bytes that could be read, then "??" where the next could not.
    if (!entry->marked || !first || line.size() != 8 + 29) return false;
    at = bytes.size();
    if (rest.substr(at, 2) != "??") return false;
    at += 2;
    const size_t spaces = at;
    while (at < rest.size() && rest[at] == ' ') ++at;
    if (at == spaces || rest.substr(at) != "???") return false;
    entry->failed = true;
    entry->bytes = std::string(bytes);
    return true;
}

}  // namespace

bool ReadListing(BodyCursor& in, std::string_view stop, std::vector<ListingLine>* listing) {
    int marked = 0;
    while (!in.AtEnd() && in.Line() != stop && !IsCutLine(in.Line())) {
        ListingLine entry;
        if (!ReadListingLine(in.Line(), listing->empty(), &entry)) return in.Fail("listing line expected");
        if (!listing->empty()) {
            const ListingLine& previous = listing->back();
            if (previous.failed) return in.Fail("nothing may follow a failure line");
            // Each line starts where the one before ended: 00401000 with "8bec" has 4 digits, so 2
            // bytes, and the next address must be 00401002.
            if (entry.address != previous.address + previous.bytes.size() / 2) {
                return in.Fail("listing addresses do not run on");
            }
        }
        marked += entry.marked;
        listing->push_back(std::move(entry));
        in.Next();
    }
    if (listing->empty()) return in.Fail("a code listing expected");
    if (marked != 1)
        return in.Fail("a listing needs exactly one marked line, found " + std::to_string(marked));
    return true;
}

bool ReadFaultListing(const Report& report, BodyCursor& in, ReportBody* body) {
    for (bool cut = true; cut;) {
        if (!TakeCut(in, "head", body, &cut)) return false;
    }
    const bool absent = in.AtEnd() || in.Line().empty();
    if (absent && body->cuts.empty()) return in.Fail("a code listing expected");
    // Without a listing the last cut is the one that took its place, so it is relabelled and left
    // out of the count: three cuts then leave two for the head, while three in front of a listing
    // are refused.
    if (absent) body->cuts.back().section = "listing";
    const size_t headCuts = body->cuts.size() - (absent ? 1 : 0);
    // All of body->cuts is counted, so this has to run before another section's reader adds to it.
    if (headCuts > 2) return in.Fail("at most two cuts before the code listing");
    if (absent) return true;
    if (!ReadListing(in, "", &body->listing)) return false;
    for (const ListingLine& line : body->listing) {
        if (line.marked && line.address != report.eip) return in.Fail("the marked line is not EIP");
    }
    bool cut = false;
    return TakeCut(in, "listing", body, &cut);
}

}  // namespace zkexhand::sections
