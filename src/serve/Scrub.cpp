#include "serve/Scrub.h"

#include "base/ReportFormat.h"
#include "triage/ReportQueries.h"

namespace zkexhand {

namespace {

// The profile folders, folded, after the drive's ":\".
const char* const kProfileFolders[] = {
    "users\\",
    "documents and settings\\",
};

constexpr char kUserName[] = "USER";

bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The length of the profile folder that starts at folded[at] ("users\"), 0 when none does.
size_t ProfileFolderAt(const std::string& folded, size_t at) {
    for (const char* folder : kProfileFolders) {
        const std::string_view name(folder);
        if (folded.compare(at, name.size(), name) == 0) return name.size();
    }
    return 0;
}

std::string ScrubProfilePaths(std::string_view text) {
    const std::string folded = FoldCase(text);
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t at = folded.find(":\\"); at != std::string::npos; at = folded.find(":\\", at + 1)) {
        if (at == 0 || !IsLetter(folded[at - 1])) continue;
        const size_t folder = ProfileFolderAt(folded, at + 2);
        if (folder == 0) continue;
        const size_t name = at + 2 + folder;
        const size_t end = folded.find_first_of("\\\r\n", name);
        if (end == std::string::npos || folded[end] != '\\' || end == name) continue;
        out.append(text.substr(copied, name - copied));
        out += kUserName;
        copied = end;
        at = end;
    }
    out.append(text.substr(copied));
    return out;
}

// The program of a command line: a quoted first word with its quotes, else the first word.
size_t ProgramLength(std::string_view line) {
    if (!line.empty() && line[0] == '"') {
        const size_t close = line.find('"', 1);
        return close == std::string_view::npos ? line.size() : close + 1;
    }
    const size_t space = line.find(' ');
    return space == std::string_view::npos ? line.size() : space;
}

std::string ScrubCommandLine(std::string text) {
    const std::string_view systemOpening(kSystemOpening.text);
    static const std::string kCommand = "\r\n    Command line: ";
    const size_t system = text.find(systemOpening);
    if (system == std::string::npos) return text;
    const size_t line = text.find(kCommand, system + systemOpening.size() - 2);
    if (line == std::string::npos) return text;
    const size_t value = line + kCommand.size();
    const size_t end = text.find("\r\n", value);
    const size_t valueEnd = end == std::string::npos ? text.size() : end;
    const size_t keep = ProgramLength(std::string_view(text).substr(value, valueEnd - value));
    text.erase(value + keep, valueEnd - value - keep);
    return text;
}

}  // namespace

std::string ScrubPrivate(std::string_view report) {
    return ScrubCommandLine(ScrubProfilePaths(report));
}

}  // namespace zkexhand
