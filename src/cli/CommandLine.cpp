#include "cli/CommandLine.h"

#include <algorithm>

namespace zkexhand {

std::string ParsedArgs::Value(const std::string& name, const std::string& fallback) const {
    const auto found = options.find(name);
    return found == options.end() || found->second.empty() ? fallback : found->second.back();
}

std::vector<std::string> ParsedArgs::Values(const std::string& name) const {
    const auto found = options.find(name);
    return found == options.end() ? std::vector<std::string>() : found->second;
}

std::string ParsedArgs::Line(const std::string& name, const std::string& value) const {
    const auto found = lines.find(name);
    if (found == lines.end() || found->second.empty()) return "";
    const std::vector<std::string>& given = options.at(name);
    for (size_t i = 0; i < given.size() && i < found->second.size(); ++i)
        if (given[i] == value) return found->second[i];
    return found->second.back();
}

namespace {

bool IsOption(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-';
}

const OptionDef* FindDef(const std::vector<OptionDef>& defs, const std::string& name) {
    for (const OptionDef& def : defs) {
        if (name == def.name || (def.shortName != nullptr && name == def.shortName)) return &def;
    }
    return nullptr;
}

}  // namespace

bool ParseArgs(const std::vector<std::string>& args, const std::vector<OptionDef>& defs, ParsedArgs* parsed,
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
        const OptionDef* def = FindDef(defs, name);
        if (def == nullptr) {
            *error = "unknown option " + name;
            return false;
        }
        std::vector<std::string>& values = parsed->options[def->name];
        if (def->kind == OptionDef::kFlag) {
            if (equals != std::string::npos) {
                *error = std::string(def->name) + " takes no value";
                return false;
            }
            values.assign(1, "");
            continue;
        }
        const size_t before = values.size();
        if (equals != std::string::npos) {
            values.push_back(arg.substr(equals + 1));
        } else if (def->kind == OptionDef::kValue) {
            if (i + 1 < args.size() && !IsOption(args[i + 1])) values.push_back(args[++i]);
        } else {
            while (i + 1 < args.size() && !IsOption(args[i + 1])) values.push_back(args[++i]);
        }
        if (values.size() == before || values.back().empty()) {
            *error = std::string(def->name) + " needs " +
                     (def->kind == OptionDef::kValues ? "at least one " : "a ") + "value (" + def->valueName +
                     ")";
            return false;
        }
    }
    return true;
}

std::string OptionsHelp(const std::vector<OptionDef>& defs) {
    std::vector<std::string> names;
    size_t width = 0;
    for (const OptionDef& def : defs) {
        std::string name = def.name;
        if (def.valueName != nullptr) name += std::string(" ") + def.valueName;
        if (def.kind == OptionDef::kValues) name += "...";
        if (def.shortName != nullptr) {
            name += std::string(", ") + def.shortName;
            if (def.valueName != nullptr) name += std::string(" ") + def.valueName;
        }
        width = std::max(width, name.size());
        names.push_back(name);
    }
    std::string text;
    for (size_t i = 0; i < defs.size(); ++i)
        text += "       " + names[i] + std::string(width - names[i].size() + 3, ' ') + defs[i].help + "\n";
    return text;
}

}  // namespace zkexhand
