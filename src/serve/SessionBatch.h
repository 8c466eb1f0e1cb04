#pragma once

#include <string>
#include <vector>

#include "serve/ReportStore.h"

namespace zkexhand {

// The body of POST /api/sessions: {"sessions": [{"id", "module", "version", "started", "ended",
// "outcome", "hung"}, ...]} from one installation. A sender's batch is taken whole or refused
// whole, so every check is on what a sender can only get wrong by a fault of its own (a type, a
// length, a number no clock gives); what a real run can give (an end before its start after the
// clock was set back) is kept as it is, or a batch refused once would be refused forever.

constexpr size_t kMaxSessionsBody = 1u << 20;
constexpr size_t kMaxSessionsPerBatch = 1000;

// The sessions of body, each with installation; false with *reason for a body that is not one.
bool ReadSessionBatch(const std::string& body, const std::string& installation,
                      std::vector<StoredSession>* sessions, std::string* reason);

}  // namespace zkexhand
