#pragma once

// Reads back the record of the stand-in manager library: one line per call, in order. A line is
// the call's name followed by its arguments, separated by spaces: numbers in decimal, pointers
// as eight hex digits, identifiers in registry form, texts in double quotes with bytes below
// 0x20, '%' and '"' written as %XX. Objects are named by kind and number, counted from 1 for
// each load: "Manager#1.NotifyUnload 0", "EventLog#1.LogEvent 1 "Exception" "..." 0 0 0".

#include <fstream>
#include <string>
#include <vector>

// Every line of the record file; empty when it does not exist.
inline std::vector<std::string> ReadStandinRecord(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(path, std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The words of one line, quotes removed and %XX decoded.
inline std::vector<std::string> SplitStandinLine(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '%' && i + 2 < line.size()) {
                    word += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    word += line[i];
                }
            }
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ') word += line[i++];
        }
        words.push_back(word);
    }
    return words;
}

// The call names of a record, without their arguments.
inline std::vector<std::string> StandinCallNames(const std::vector<std::string>& lines) {
    std::vector<std::string> names;
    for (const std::string& line : lines) names.push_back(line.substr(0, line.find(' ')));
    return names;
}
