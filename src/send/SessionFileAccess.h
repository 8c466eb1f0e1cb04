#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace zkexhand {

// What zke send does to the session file and the processes that write it, at the platform's
// edge.

// The file's bytes (at most kMaxSessionFileBytes of them); false when there is no such file
// or it cannot be read.
constexpr size_t kMaxSessionFileBytes = 4u << 20;
bool ReadSessionFile(const std::string& path, std::string* bytes);

// Takes the records of the sessions in drop out of the file, under the byte-range lock each
// record's writer takes (the log's, far past the end), so that no record appended meanwhile is
// lost. Where that lock cannot be seen (on Linux, where the DLL's locks live in Wine's server,
// for a folder copied from a customer), the file is rewritten only when its size has not
// changed since it was read. False with *error when the file was left as it was.
bool DropSessions(const std::string& path, const std::set<std::string>& drop, std::string* error);

// Whether the process that wrote a session (its id and creation time, as the record keeps
// them) is gone: no such process, or the id now names a later one. kUnknown where processes
// cannot be seen (Linux) or the system does not say.
enum class ProcessLife { kGone, kRunning, kUnknown };
ProcessLife SessionProcess(uint32_t processId, uint64_t processCreated);

// count bytes from the system's random source; false when it gives none.
bool SystemRandom(void* bytes, size_t count);

}  // namespace zkexhand
