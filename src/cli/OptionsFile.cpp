#include "cli/OptionsFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace zkexhand {

namespace {

constexpr const char kSpaces[] = " \t";

std::string Trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(kSpaces);
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(kSpaces) - begin + 1);
}

}  // namespace

bool ReadOptionsFile(const std::string& path, const std::vector<OptionDef>& defs, ParsedArgs* parsed,
                     std::string* error) {
    *parsed = ParsedArgs{};
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        *error = path + ": the options file is a folder";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = path + ": the options file cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    std::string text;
    for (unsigned number = 1; std::getline(file, text); ++number) {
        const std::string where = path + ":" + std::to_string(number);
        if (number == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        const std::string line = Trimmed(text);
        if (line.empty() || line[0] == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            *error = where + ": not a name = value line";
            return false;
        }
        const std::string name = Trimmed(line.substr(0, equals)), value = Trimmed(line.substr(equals + 1));
        const OptionDef* def = nullptr;
        for (const OptionDef& d : defs)
            if ("--" + name == d.name) def = &d;
        if (def == nullptr) {
            *error = where + ": unknown option " + (name.empty() ? "(no name)" : name);
            return false;
        }
        if (def->kind == OptionDef::kFlag) {
            if (value != "true" && value != "false") {
                *error = where + ": " + name + " is true or false";
                return false;
            }
            // The last line holds: false takes back a true above it.
            if (value == "true") {
                parsed->options[def->name].assign(1, "");
                parsed->lines[def->name].assign(1, where);
            } else {
                parsed->options.erase(def->name);
                parsed->lines.erase(def->name);
            }
            continue;
        }
        if (value.empty()) {
            *error = where + ": " + name + " needs a value (" + def->valueName + ")";
            return false;
        }
        parsed->options[def->name].push_back(value);
        parsed->lines[def->name].push_back(where);
    }
    if (file.bad()) {
        *error = path + ": the options file cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

ParsedArgs OverrideOptions(ParsedArgs file, const ParsedArgs& commandLine) {
    for (const auto& option : commandLine.options) {
        file.options[option.first] = option.second;
        file.lines.erase(option.first);
    }
    file.operands = commandLine.operands;
    return file;
}

}  // namespace zkexhand
