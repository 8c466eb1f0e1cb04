#pragma once

#include <string>
#include <vector>

#include "cli/CommandLine.h"

namespace zkexhand {

// An options file: one "name = value" line per long option of defs (its name without the
// dashes), '#' comment lines and blank lines. A flag's value is true or false. Each line adds a
// value as the option given again on the command line would: of a single-valued option the last
// line holds, a repeatable one has every line's. A value is the rest of its line with the
// spaces around it taken off, '#' and all (a password may hold one).
//
// Fills *parsed with the file's options and ParsedArgs::lines; false with *error naming the
// file, and the line of a line that is not one of these. No error quotes a value: the file
// may hold secrets.
bool ReadOptionsFile(const std::string& path, const std::vector<OptionDef>& defs, ParsedArgs* parsed,
                     std::string* error);

// The command line over an options file: each option the command line gives replaces every value
// the file gave it; its operands are the command line's.
ParsedArgs OverrideOptions(ParsedArgs file, const ParsedArgs& commandLine);

}  // namespace zkexhand
