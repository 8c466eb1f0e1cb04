#include <cstdio>
#include <cstdlib>

#include "triage/DebugInfo.h"
#include "triage/Demangle.h"
#include "triage/ReportQueries.h"

namespace zkexhand {

// Linkage names demangled: the full name with classes, namespaces and parameters; every
// inlined frame; --verbose for the line each function begins on.
const char* const kSymbolizerArguments[5] = {"--functions=linkage", "--inlines", "--demangle", "--basenames",
                                             "--verbose"};

std::string SymbolizerQuestion(const std::string& modulePath, uint32_t address) {
    char number[16];
    std::snprintf(number, sizeof(number), "0x%08X", address);
    return "\"" + modulePath + "\" " + number + "\n";
}

namespace {

// A file as the answer names it: "??" when not known.
std::string KnownFile(const std::string& value) {
    return value == "??" ? std::string() : std::string(FileNameOf(value));
}

}  // namespace

SourceAnswer ParseSymbolizerAnswer(const std::vector<std::string>& lines) {
    SourceAnswer answer;
    std::string file;  // of the frame being read, until its line says it has one
    const auto close = [&] {
        if (answer.frames.empty()) return;
        SourceLine& frame = answer.frames.back();
        if (frame.line != 0 && !file.empty()) frame.file = file;
        if (frame.file.empty()) frame.line = 0;
        if (frame.functionFile.empty()) frame.functionLine = 0;
        file.clear();
    };
    for (std::string line : lines) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (line[0] != ' ') {
            close();
            if (line == "??") break;
            SourceLine frame;
            // For i386 PE files llvm-symbolizer takes the outermost function's linkage name from
            // the symbol table and, with the C underscore taken off, no longer demangles it.
            frame.function = DemangledName(line);
            answer.frames.push_back(frame);
            continue;
        }
        if (answer.frames.empty()) continue;
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '));
        const std::string value = line.substr(colon + 2);
        const unsigned number = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        SourceLine& frame = answer.frames.back();
        if (key == "Filename") file = KnownFile(value);
        if (key == "Line") frame.line = number;
        if (key == "Function start filename") frame.functionFile = KnownFile(value);
        if (key == "Function start line") frame.functionLine = number;
    }
    close();
    return answer;
}

}  // namespace zkexhand
