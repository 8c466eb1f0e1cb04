#pragma once

#include <string>

#include "ReportReader.h"

// Checks the lines of a report after its register block: the code listing, the call stack
// and the file version data. firstLine is the log's line number of report.body[0].
bool ReadReportBody(const Report& report, size_t firstLine, std::string* error);
