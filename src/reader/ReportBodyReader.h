#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "reader/ReportReader.h"

namespace zkexhand {

// The lines of a report after its register block (the code listing, the call stack, the file
// version data, the cause and the stack scan), read strictly.

// Checks the body and fills *body; false with a message naming the log's line.
bool ParseReportBody(const Report& report, ReportBody* body, std::string* error);
// The same over lines held elsewhere (report.body is not read); keepDump: fill each frame's dump.
bool ParseBodyLines(const Report& report, const std::vector<std::string_view>& lines, ReportBody* body,
                    std::string* error, bool keepDump = true);

}  // namespace zkexhand
