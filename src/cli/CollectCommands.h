#pragma once

#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/Zke.h"

namespace zkexhand {

// The collector's two commands, which the zke program adds to zke's own table.
std::vector<ZkeCommand> CollectCommands();

// zke send LOG... --to URL: the exit status (0, 1, 2, or kExitPending).
constexpr int kExitPending = 3;
int RunSend(const ParsedArgs& args, const std::vector<std::string>& logs, int logStatus, const TextSink& out,
            const TextSink& err);

// zke serve --db DB ...: runs until SIGINT or SIGTERM (native Linux only).
int RunServe(const ParsedArgs& args, const TextSink& out, const TextSink& err);

}  // namespace zkexhand
