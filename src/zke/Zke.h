#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zkexhand {

// The desk tool's command line: list, show, buckets, symbolize. Platform-free; the program's
// main and the symbol sources are the platform edges.

using TextSink = std::function<void(std::string_view)>;

// Exit statuses: every file read (damaged reports included), a usage error or no such
// report, a file that cannot be opened or is not a log.
constexpr int kExitSuccess = 0;
constexpr int kExitUsage = 1;
constexpr int kExitBadFile = 2;

// Runs one command line (arguments after the program name).
int RunZke(const std::vector<std::string>& args, const TextSink& out, const TextSink& err);

}  // namespace zkexhand
