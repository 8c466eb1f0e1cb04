#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "reader/ReportReader.h"

// The reports of one log file, read as they stream in, one at a time.

struct LogEntry {
    size_t number = 0;  // 1-based, in the order of the separators; 0 before the first one
    uint64_t offset = 0, size = 0;
    bool whole = false;      // a whole report, read by the strict reader
    bool trailing = false;   // bytes that are not the format after whole report number
    std::string problem;     // why it is damaged
    Report report;           // when whole
    std::string_view bytes;  // as it stands in the log; empty when too large to hold
};

// Calls visit for every entry of the log at path, in order. False with *error for a file that
// cannot be opened or is not a log (visit has then not been called), or when reading fails.
bool ReadLog(const std::string& path, const std::function<void(const LogEntry&)>& visit, std::string* error);
