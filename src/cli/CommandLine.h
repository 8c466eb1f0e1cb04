#pragma once

#include <map>
#include <string>
#include <vector>

namespace zkexhand {

// The options of one command, as a table, and the parser every command shares: "--name value"
// and "--name=value", a short alias ("-o FILE"), "--" before operands that begin with '-',
// and "-" as an operand (standard input).

struct OptionDef {
    enum Kind {
        kFlag,    // no value
        kValue,   // one value; given again, the last one counts
        kValues,  // every argument after it up to the next option; may be given again
    };
    const char* name;       // "--frames"
    const char* shortName;  // "-o", or nullptr
    Kind kind;
    const char* valueName;  // "K", "DIR": for the usage; nullptr for a flag
    const char* help;       // one line for the usage
};

struct ParsedArgs {
    std::vector<std::string> operands;
    std::map<std::string, std::vector<std::string>> options;  // by long name; a flag has one ""
    // "FILE:LINE" beside each value an options file gave, by long name as options.
    std::map<std::string, std::vector<std::string>> lines;

    bool Has(const std::string& name) const { return options.count(name) != 0; }
    // The last value given, or fallback.
    std::string Value(const std::string& name, const std::string& fallback = "") const;
    std::vector<std::string> Values(const std::string& name) const;
    // "FILE:LINE" of the value of name an options file gave (the one equal to value, else the
    // last), or "" when the command line gave it.
    std::string Line(const std::string& name, const std::string& value = "") const;
};

// Parses args against defs; false with *error ("unknown option --x", "--frames needs a value").
bool ParseArgs(const std::vector<std::string>& args, const std::vector<OptionDef>& defs, ParsedArgs* parsed,
               std::string* error);

// "  --frames K, -k K   help" lines for the usage, one per option, help aligned.
std::string OptionsHelp(const std::vector<OptionDef>& defs);

}  // namespace zkexhand
