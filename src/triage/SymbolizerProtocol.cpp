#include <cstdio>
#include <cstdlib>

#include "triage/DebugInfo.h"
#include "triage/Demangle.h"
#include "triage/ReportQueries.h"

namespace zkexhand {

// Linkage names demangled: the full name with classes, namespaces and parameters; every
// inlined frame.
const char* const kSymbolizerArguments[4] = {"--functions=linkage", "--inlines", "--demangle", "--basenames"};

std::string SymbolizerQuestion(const std::string& modulePath, uint32_t address) {
    char number[16];
    std::snprintf(number, sizeof(number), "0x%08X", address);
    return "\"" + modulePath + "\" " + number + "\n";
}

SourceAnswer ParseSymbolizerAnswer(const std::vector<std::string>& lines) {
    SourceAnswer answer;
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        std::string function = lines[i], place = lines[i + 1];
        for (std::string* text : {&function, &place}) {
            if (!text->empty() && text->back() == '\r') text->pop_back();
        }
        if (function.empty() || function == "??") break;
        SourceLine frame;
        // For i386 PE files llvm-symbolizer takes the outermost function's linkage name from
        // the symbol table and, with the C underscore taken off, no longer demangles it.
        frame.function = DemangledName(function);
        // "file:line:column", "??:0:0" when there is no line.
        const size_t column = place.rfind(':');
        const size_t line =
            column == std::string::npos || column == 0 ? std::string::npos : place.rfind(':', column - 1);
        if (line != std::string::npos) {
            const std::string file = place.substr(0, line);
            const unsigned number =
                static_cast<unsigned>(std::strtoul(place.c_str() + line + 1, nullptr, 10));
            if (file != "??" && number != 0) {
                frame.file = std::string(FileNameOf(file));
                frame.line = number;
            }
        }
        answer.frames.push_back(frame);
    }
    return answer;
}

}  // namespace zkexhand
