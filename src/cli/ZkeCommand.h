#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/ExitStatus.h"
#include "cli/TextSink.h"

namespace zkexhand {

// What a command is given: its options and operands, and the logs its operands name.
struct Invocation {
    ParsedArgs args;
    std::vector<std::string> logs;
    int status = kExitSuccess;  // kExitBadFile when an operand named no log
};

// One command of the zke program's table. Every command also takes --help.
struct ZkeCommand {
    const char* name;
    const char* synopsis;
    const char* description;  // lines of the usage, each ending in '\n'
    std::vector<OptionDef> options;
    int (*run)(const Invocation& call, const TextSink& out, const TextSink& err);
    size_t logOperands = SIZE_MAX;     // the operands that name logs; show's second is a number
    const char* exitStatus = nullptr;  // a line of the usage's EXIT STATUS for a status of its own
};

}  // namespace zkexhand
