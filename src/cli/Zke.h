#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CommandLine.h"

namespace zkexhand {

// The desk tool's command line: list, show, buckets, symbolize. Platform-free; the program's
// main and the symbol sources are the platform edges.

using TextSink = std::function<void(std::string_view)>;

// Exit statuses: every file read (damaged reports included), a usage error or no such
// report, a file that cannot be opened or is not a log.
constexpr int kExitSuccess = 0;
constexpr int kExitUsage = 1;
constexpr int kExitBadFile = 2;

// What a command is given: its options and operands, and the logs its operands name.
struct Invocation {
    ParsedArgs args;
    std::vector<std::string> logs;
    int status = kExitSuccess;  // kExitBadFile when an operand named no log
};

// One command of the table. Every command also takes --help.
struct ZkeCommand {
    const char* name;
    const char* synopsis;
    const char* description;  // lines of the usage, each ending in '\n'
    std::vector<OptionDef> options;
    int (*run)(const Invocation& call, const TextSink& out, const TextSink& err);
    size_t logOperands = SIZE_MAX;     // the operands that name logs; show's second is a number
    const char* exitStatus = nullptr;  // a line of the usage's EXIT STATUS for a status of its own
};

// Runs one command line (arguments after the program name). more: the commands the program
// adds after zke's own (the collector's send and serve), listed and run like them.
int RunZke(const std::vector<std::string>& args, const TextSink& out, const TextSink& err,
           const std::vector<ZkeCommand>& more = {});

}  // namespace zkexhand
