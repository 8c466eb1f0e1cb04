#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/ReportReader.h"

namespace zkexhand {

// The reports of one log file, read as they stream in, one at a time.

struct LogEntry {
    size_t number = 0;  // 1-based, in the order of the separators; 0 before the first one
    uint64_t offset = 0, size = 0;
    bool whole = false;      // a whole report, read by the strict reader
    bool trailing = false;   // bytes that are not the format after whole report number
    std::string problem;     // why it is damaged
    Report report;           // when whole
    std::string_view bytes;  // as it stands in the log; empty when too large to hold
    std::string_view text;   // bytes with CR LF line ends: bytes, or a copy of an LF-only report
};

// Calls visit for every entry of the log at path ("-": standard input), in order. False with
// *error for a file that cannot be opened or is not a log (visit has then not been called), or
// when reading fails. A report whose lines all end in LF alone is read as if they ended in
// CR LF; its offsets and sizes stay those of the file.
bool ReadLog(const std::string& path, const std::function<void(const LogEntry&)>& visit, std::string* error);

// The logs that operands name: "-" and files as given, each folder's *.ZKE files (letter case
// folded) in sorted order, walked kMaxFolderDepth levels deep and each folder once. Symbolic
// links to folders inside a folder are followed only with follow. A folder with no log, and
// one that cannot be read, is an *error (one line each).
constexpr int kMaxFolderDepth = 16;
std::vector<std::string> FindLogs(const std::vector<std::string>& operands, bool follow,
                                  std::vector<std::string>* errors);

}  // namespace zkexhand
