#pragma once

namespace zkexhand {

// Exit statuses: every file read (damaged reports included), a usage error or no such
// report, a file that cannot be opened or is not a log.
constexpr int kExitSuccess = 0;
constexpr int kExitUsage = 1;
constexpr int kExitBadFile = 2;

}  // namespace zkexhand
