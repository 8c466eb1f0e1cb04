/*
 * Reads the part of a report after its head, section by section in one fixed order, into a
 * ReportBody. ParseSections drives the section readers over one shared BodyCursor, and
 * ParseBodyLines decides whether a failure counts, given that the report may have been cut short.
 */
#include "reader/ReportBodyReader.h"

#include "base/ReportFormat.h"
#include "reader/BodySections.h"

namespace zkexhand {

using namespace sections;

namespace {

bool ParseSections(const Report& report, BodyCursor& in, ReportBody* body) {
    if (!ReadFaultListing(report, in, body)) return false;
    if (!in.Expect("") || !in.Expect(kCallStackHeading)) return false;
    bool cut = false;
    // The count before the walk shows afterwards whether ReadFrames recorded a skip, which
    // together with cut decides if a second call stack may follow.
    const size_t skipsBefore = body->skips.size();
    if (!ReadFrames(in, body, &body->frames, &cut)) return false;
    // A walk that faulted or was skipped may be followed by the frame-pointer walk, written whole.
    if ((cut || body->skips.size() != skipsBefore) && TakeHeading(in, kCallStackHeading)) {
        bool fallbackCut = false;
        if (!ReadFrames(in, body, &body->fallbackFrames, &fallbackCut)) return false;
    }
    if (!in.Expect("") || !in.Expect(kVersionDataHeading)) return false;
    if (!ReadVersions(in, body)) return false;
    // From here on a section may be absent, but once its heading is taken its content must parse.
    // A section out of order leaves its heading unread, and the check for the end below fails on
    // it.
    if (TakeHeading(in, kCauseHeading) && !ReadCause(in, body)) return false;
    if (TakeHeading(in, kStackScanHeading) && !ReadScan(in, body)) return false;
    if (TakeHeading(in, kThreadsHeading) && !ReadThreads(in, body)) return false;
    if (TakeHeading(in, kModulesHeading) && !ReadModules(in, body)) return false;
    if (TakeHeading(in, kSystemHeading) && !ReadSystem(in, body)) return false;
    if (TakeHeading(in, kAnnotationsHeading) && !ReadAnnotations(in, body)) return false;
    if (TakeHeading(in, kBreadcrumbsHeading) && !ReadBreadcrumbs(in, body)) return false;
    if (TakeHeading(in, kAttachedFilesHeading) && !ReadAttachedFiles(in, body)) return false;
    if (TakeHeading(in, kFallbackHeading) && !ReadFallback(in, body)) return false;
    if (!in.AtEnd()) return in.Fail("end of the report expected");
    return true;
}

}  // namespace

bool ParseBodyLines(const Report& report, const std::vector<std::string_view>& lines,
                    const std::vector<size_t>& offsets, ReportBody* body, std::string* error, bool keepDump) {
    *body = ReportBody{};
    BodyCursor in(lines, offsets, report.bodyFirstLine, error, keepDump);
    if (ParseSections(report, in, body)) return true;
    // A report the watchdog cut may stop anywhere; a wrong line before that point is still wrong.
    if (!report.cutShort || !in.failedAtEnd) return false;
    // The cursor has already written its message, so it is cleared before success is reported.
    // *body keeps what was read up to the cut.
    error->clear();
    return true;
}

}  // namespace zkexhand
