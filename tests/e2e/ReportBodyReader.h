#pragma once

#include <string>

#include "ReportReader.h"

// The lines of a report after its register block (the code listing, the call stack and the
// file version data), read strictly.

// Checks the body and fills *body; false with a message naming the log's line.
bool ParseReportBody(const Report& report, ReportBody* body, std::string* error);
