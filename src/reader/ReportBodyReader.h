#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "reader/ReportReader.h"

namespace zkexhand {

// The lines of a report after its register block (the code listing, the call stack, the file
// version data, the cause and the stack scan), read strictly.

// The separator's two empty lines and its own, the time stamp, the summary and ten register
// lines: the body begins at the report's line kReportHeadLines.
constexpr size_t kReportHeadLines = 5 + 10;

// Checks the body's lines and fills *body; false with a message naming the log's line.
// offsets: each line's byte offset in the report's text, for the places of frames and scan
// lines; keepDump: fill each frame's dump.
bool ParseBodyLines(const Report& report, const std::vector<std::string_view>& lines,
                    const std::vector<size_t>& offsets, ReportBody* body, std::string* error,
                    bool keepDump = true);

}  // namespace zkexhand
