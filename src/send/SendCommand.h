#pragma once

#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/TextSink.h"
#include "cli/ZkeCommand.h"

namespace zkexhand {

// zke send, as the zke program's table lists it.
ZkeCommand SendCommand();

// zke send LOG... --to URL: the exit status (0, 1, 2, or kExitPending).
constexpr int kExitPending = 3;
int RunSend(const ParsedArgs& args, const std::vector<std::string>& logs, int logStatus, const TextSink& out,
            const TextSink& err);

}  // namespace zkexhand
