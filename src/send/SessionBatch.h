#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/SessionFile.h"
#include "send/SessionFileAccess.h"

namespace zkexhand {

// A session the sender can send: its outcome is known.
struct FinishedSession {
    Session session;
    const char* outcome;  // "ended", "crashed" or "abnormal"
};

// A session with neither an end nor a crash whose process cannot be seen is taken for ended
// abnormally once it is this old, or once the file holds a later session of the same process
// id (the id came back, so the process it named is gone).
constexpr uint64_t kAbandonedSeconds = 7 * 24 * 60 * 60;

// The sessions of scan whose outcome is known at now (Unix seconds): those with an end or a
// crash, and those without either whose process life says is gone (or, when it cannot say, as
// kAbandonedSeconds says).
std::vector<FinishedSession> FinishedSessions(const SessionFileScan& scan, uint64_t now,
                                              ProcessLife (*life)(uint32_t, uint64_t));

// The collector's body for sessions [first, first + count).
std::string SessionsBody(const std::vector<FinishedSession>& sessions, size_t first, size_t count);

// At most this many sessions a request.
constexpr size_t kSessionsPerRequest = 1000;

}  // namespace zkexhand
