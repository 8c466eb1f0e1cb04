#include "ReportBodyReader.h"

// The body grammar grows with the report; for now a report ends with its register block.
bool ReadReportBody(const Report& report, size_t firstLine, std::string* error) {
    if (report.body.empty()) return true;
    *error = "line " + std::to_string(firstLine) + ": unexpected text after the registers: \"" +
             report.body[0] + "\"";
    return false;
}
