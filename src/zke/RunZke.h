#pragma once

#include <string>
#include <vector>

#include "cli/TextSink.h"
#include "cli/ZkeCommand.h"

namespace zkexhand {

// The desk tool's command line: list, show, buckets, symbolize, html, store. Runs one command
// line (arguments after the program name). more: the commands the program adds after the
// desk's own (send and serve), listed and run like them.
int RunZke(const std::vector<std::string>& args, const TextSink& out, const TextSink& err,
           const std::vector<ZkeCommand>& more = {});

}  // namespace zkexhand
