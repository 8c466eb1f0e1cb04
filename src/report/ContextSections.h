#pragma once

#include <cstdint>

#include "base/LineWriter.h"
#include "report/CrashContext.h"

namespace zkexhand {

// The lines of the Annotations, Breadcrumbs and Attached Files sections (see
// base/ReportFormat.h), each with its cut note when its text was cut.
void WriteAnnotationLine(LineWriter& writer, const CrashAnnotation& annotation);
void WriteBreadcrumbLine(LineWriter& writer, const CrashBreadcrumb& breadcrumb);
// "    (<what> was being changed at the crash)": a slot no stable copy could be had of.
void WriteBeingChangedNote(LineWriter& writer, const char* what);
// An attached file's path line and its size line: size bytes, of which the last tail follow.
void WriteAttachedFileHead(LineWriter& writer, const char* shownPath, uint64_t size, uint32_t tail);
// The path line and "    (not read: <why>)".
void WriteAttachedFileNotRead(LineWriter& writer, const char* shownPath, const char* why);

// The three sections from the DLL's own copies, each under the report's guard and each only
// when it has anything (Windows only). The tails are read now, with bounded reads.
void WriteContextSections(LineWriter& writer);

}  // namespace zkexhand
