#pragma once

#include "cli/CommandLine.h"
#include "cli/TextSink.h"
#include "cli/ZkeCommand.h"

namespace zkexhand {

// zke serve, as the zke program's table lists it (both builds; only Linux's runs it).
ZkeCommand ServeCommand();

// zke serve --db DB ...: runs until SIGINT or SIGTERM (native Linux only). The options of
// --config FILE come first, the command line's over them.
int RunServe(const ParsedArgs& commandLine, const TextSink& out, const TextSink& err);

}  // namespace zkexhand
