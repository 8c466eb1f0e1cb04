#pragma once

#include <windows.h>

#include "base/LineWriter.h"
#include "report/WriteReportWin.h"

namespace zkexhand {

// The "Cause" section of a report: what the record, the stack and the C runtime's hooks say
// of why the process died. withSymbols: IMAGEHLP's symbol handling is live, for the names of
// the places it writes. A fault while the facts are gathered is cut inside the section.
void WriteCauseSection(LineWriter& writer, const EXCEPTION_RECORD& record, const CONTEXT& context,
                       const CrashSite& site, bool withSymbols);

}  // namespace zkexhand
