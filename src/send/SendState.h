#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace zkexhand {

// What zke send knows of one log: the reports sent and refused (by a key of their bytes), how
// many went out on which day, and until when the server asked it to wait. Kept as a text
// file beside the log, written whole into a temporary file that then replaces the old one, so
// the file is always one state or the next, never half of one.
struct SendState {
    enum Mark { kSent, kRefused };
    std::map<std::string, Mark> marks;
    std::string day;  // YYYY-MM-DD of the count
    unsigned sentOnDay = 0;
    int64_t retryAfter = 0;  // Unix seconds; 0: none
};

// The key of a report's bytes: FNV-1a 64 in hex and the length.
std::string ReportKey(std::string_view bytes);

// Reads the state at path; a missing file is the empty state. False with *problem for a file
// that is not a whole state (*state is then empty: sending starts over).
bool LoadSendState(const std::string& path, SendState* state, std::string* problem);
// Writes path.tmpPID, flushes it to the disk and renames it over path.
bool SaveSendState(const std::string& path, const SendState& state, std::string* error);

}  // namespace zkexhand
