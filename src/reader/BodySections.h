#pragma once

#include <string_view>
#include <vector>

#include "reader/BodyCursor.h"

// The readers of the body's sections, one file a section family as the writer has them, and
// the pieces two sections share (a listing, a code place, scan lines).
namespace zkexhand::sections {

// Code listing (CodeListingReader.cpp).
// One listing: lines until stop or a cut line (neither consumed), exactly one marked,
// addresses running on from instruction to instruction; a failure line only as the one marked
// line. A listing is written in one piece, so a cut never stands inside one.
bool ReadListing(BodyCursor& in, std::string_view stop, std::vector<ListingLine>* listing);
// Up to two cuts of the head's own steps, then the listing around Eip (whole or absent) and
// its cut, if any. Absent, it must have been cut.
bool ReadFaultListing(const Report& report, BodyCursor& in, ReportBody* body);

// Call stack (CallStackReader.cpp).
// "Address   Frame" and the frame blocks up to the empty line that ends the section, or up
// to a cut line. *cut tells which.
bool ReadFrames(BodyCursor& in, ReportBody* body, std::vector<StackFrame>* frames, bool* cut);

// File version data (VersionDataReader.cpp).
// The version blocks up to the empty line of the next section or the end of the report.
bool ReadVersions(BodyCursor& in, ReportBody* body);

// Cause (CauseReader.cpp).
// The cause lines up to the empty line of the next section or the end of the report; a cut
// line ends the section.
bool ReadCause(BodyCursor& in, ReportBody* body);

// Stack scan (StackScanReader.cpp).
// "%08X  %04X:%08X  <module>", then "  <name>+0x<hex>" when a name was found: a return address
// as the stack scan and the cause name it. Module names can hold spaces, even two in a row,
// so the name is taken from the end of the line: after the last "  " before the last "+0x".
bool ParseCodePlace(std::string_view text, ScanLine* line);
// "    (ESP %08X is outside the thread's stack)"
bool IsEspOutsideNote(std::string_view text);
// True for a line that ends the scan lines and belongs to what follows them.
using EndsScan = bool (*)(std::string_view line);
// Return-address lines, lowest stack address first, with repeat and skip notes between
// them; or the one note that ESP lies outside the stack. The lines run up to an empty line,
// the end, or a line that ends(line) gives to what follows; a cut line ends them too.
bool ReadScanLines(BodyCursor& in, ReportBody* body, const char* section, StackScan& scan, EndsScan ends,
                   bool* cut);
bool ReadScan(BodyCursor& in, ReportBody* body);

// Threads (ThreadsReader.cpp).
bool ReadThreads(BodyCursor& in, ReportBody* body);

// Modules (ModulesReader.cpp).
bool ReadModules(BodyCursor& in, ReportBody* body);

// System (SystemReader.cpp).
bool ReadSystem(BodyCursor& in, ReportBody* body);
// Annotations, Breadcrumbs, Attached Files (ContextReader.cpp).
bool ReadAnnotations(BodyCursor& in, ReportBody* body);
bool ReadBreadcrumbs(BodyCursor& in, ReportBody* body);
bool ReadAttachedFiles(BodyCursor& in, ReportBody* body);
// Text as the report escapes it (base/EscapedTextWriter.h), back as it was given.
std::string UnescapeContextText(std::string_view text);

// Fallback (SystemReader.cpp): the one line that names the log the report was meant for.
bool ReadFallback(BodyCursor& in, ReportBody* body);

}  // namespace zkexhand::sections
