#include "zke/CommandLine.h"

#include <algorithm>

std::string ParsedArgs::Value(const std::string& name, const std::string& fallback) const {
    const auto found = options.find(name);
    return found == options.end() || found->second.empty() ? fallback : found->second.back();
}

std::vector<std::string> ParsedArgs::Values(const std::string& name) const {
    const auto found = options.find(name);
    return found == options.end() ? std::vector<std::string>() : found->second;
}

namespace {

// A lone "-" is too short to count, so it becomes an operand. "-5" does count, so such a value has
// to be written "--name=-5".
bool IsOption(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-';
}

const OptionSpec* FindSpec(const std::vector<OptionSpec>& specs, const std::string& name) {
    for (const OptionSpec& spec : specs) {
        if (name == spec.name || (spec.shortName != nullptr && name == spec.shortName)) return &spec;
    }
    return nullptr;
}

}  // namespace

bool ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs* parsed,
               std::string* error) {
    *parsed = ParsedArgs{};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            parsed->operands.insert(parsed->operands.end(), args.begin() + static_cast<long>(i) + 1,
                                    args.end());
            return true;
        }
        if (!IsOption(arg)) {
            parsed->operands.push_back(arg);
            continue;
        }
        // "--name=value"; a short option never carries its value in the same argument.
        const size_t equals = arg.compare(0, 2, "--") == 0 ? arg.find('=') : std::string::npos;
        const std::string name = arg.substr(0, equals);
        const OptionSpec* spec = FindSpec(specs, name);
        if (spec == nullptr) {
            *error = "unknown option " + name;
            return false;
        }
        std::vector<std::string>& values = parsed->options[spec->name];
        if (spec->kind == OptionSpec::kFlag) {
            if (equals != std::string::npos) {
                *error = std::string(spec->name) + " takes no value";
                return false;
            }
            values.assign(1, "");
            continue;
        }
        const size_t before = values.size();
        if (equals != std::string::npos) {
            values.push_back(arg.substr(equals + 1));
        } else if (spec->kind == OptionSpec::kValue) {
            if (i + 1 < args.size() && !IsOption(args[i + 1])) values.push_back(args[++i]);
        } else {
            while (i + 1 < args.size() && !IsOption(args[i + 1])) values.push_back(args[++i]);
        }
        if (values.size() == before || values.back().empty()) {
            *error = std::string(spec->name) + " needs " +
                     (spec->kind == OptionSpec::kValues ? "at least one " : "a ") + "value (" +
                     spec->valueName + ")";
            return false;
        }
    }
    return true;
}

std::string OptionsHelp(const std::vector<OptionSpec>& specs) {
    std::vector<std::string> names;
    size_t width = 0;
    for (const OptionSpec& spec : specs) {
        std::string name = spec.name;
        if (spec.valueName != nullptr) name += std::string(" ") + spec.valueName;
        if (spec.kind == OptionSpec::kValues) name += "...";
        if (spec.shortName != nullptr) {
            name += std::string(", ") + spec.shortName;
            if (spec.valueName != nullptr) name += std::string(" ") + spec.valueName;
        }
        width = std::max(width, name.size());
        names.push_back(name);
    }
    std::string text;
    for (size_t i = 0; i < specs.size(); ++i)
        text += "       " + names[i] + std::string(width - names[i].size() + 3, ' ') + specs[i].help + "\n";
    return text;
}
