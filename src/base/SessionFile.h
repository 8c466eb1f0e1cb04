#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/SessionRecord.h"

namespace zkexhand {

// The session file beside a log: records appended by every process of the application that
// installed the handler, read back and compacted by zke send.

// The longest the file grows when no sender ever runs: the handler's installation compacts a
// file over it to half of it, the oldest sessions dropped first.
constexpr size_t kSessionFileBound = 8192;

// One process's run as its records tell it.
struct Session {
    uint32_t processId = 0;
    uint32_t sequence = 0;
    uint64_t processCreated = 0;
    std::string module;
    std::string version;   // "major.minor.build.revision"
    uint64_t started = 0;  // Unix seconds
    uint64_t ended = 0;    // the end's or crash's time; 0 when neither came
    bool endMark = false;
    bool crashed = false;
    bool hung = false;

    // The key of the session in its file and at the collector: the process's creation time, its
    // id and the session's number in it, in hex, 32 digits.
    std::string Id() const;
    // Whether its record of how it ended is there: an end or a crash (a crash wins).
    bool Finished() const { return endMark || crashed; }
};

struct SessionFileScan {
    std::vector<Session> sessions;  // in the order their first record comes
    size_t otherFormat = 0;         // whole records of a format this reader does not know
    size_t strayBytes = 0;          // bytes that are no record: a cut record, another writer's text
};

// Every whole record of bytes; a record may start at any offset, so a cut one costs only its
// own bytes and the records after it are found again.
SessionFileScan ScanSessionFile(std::string_view bytes);

// The file's bytes with the records of the sessions named in drop taken out, and stray bytes
// with them. While the result is longer than bound, records of other formats go first, then
// the oldest sessions' records. Whole records only, in the file's order.
std::string CompactSessionFile(std::string_view bytes, const std::set<std::string>& drop, size_t bound);

// The session file's path for a log's path: the log's with the extension ".ZKS" in place of its
// own (APP.ZKE, APP.ZKS), or added to a name without one.
std::string SessionFilePathFor(const std::string& logPath);

}  // namespace zkexhand
