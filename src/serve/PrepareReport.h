#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "serve/ReportStore.h"
#include "triage/Symbolizer.h"

namespace zkexhand {

// The step between the intake and the store: a request body made into what the store keeps.
// The body must be one whole report of the strict format (CR LF lines, one separator at its
// start). Platform-free.
struct PrepareOptions {
    bool keepPrivate = false;  // keep user names and command-line arguments
    unsigned frames = 3;       // signature frames, as zke buckets
};

// What a bucket of hang reports' signature text begins with, before its frames.
constexpr char kHangMark[] = "hang";

// What symbolization found for a report (Symbolizer::Annotate); empty: no symbols.
using Annotator = std::function<Annotations(const Report&)>;

// Scrubs the body (unless options.keepPrivate), reads it, hashes what is kept (the id), names
// its crash (StoredReport::crash), signs it (annotate, when given, names the signature's frames
// by their functions), takes the fields the store filters by, converted to UTF-8, and keeps the
// text (the store compresses it). False with *reason when the body is not one whole report.
bool PrepareReport(std::string_view body, const PrepareOptions& options, int64_t received,
                   StoredReport* stored, std::string* reason, const Annotator& annotate = Annotator());

// The signature of a stored report's text (what PrepareReport kept): *fields gets its bucket,
// signature, frames and cause. False with *reason when the text is not one whole report.
bool ReadSignature(std::string_view kept, unsigned frames, const Annotator& annotate, StoredReport* fields,
                   std::string* reason);

}  // namespace zkexhand
