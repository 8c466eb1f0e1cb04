/*
 * Turns annotation pairs into the text of one column and back, and a filter into a LIKE pattern
 * over it. The writer and the filter both build their lines with Line, so a stored pair and a
 * filter for it are escaped alike. Since line ends inside keys and values are escaped, a raw one
 * is a boundary between pairs.
 */
#include "serve/AnnotationColumn.h"

#include "serve/StoreSql.h"

namespace zkexhand {

namespace {

std::string Escaped(const std::string& text, bool key) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || (key && c == '=')) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string Line(const std::string& key, const std::string& value) {
    return Escaped(key, true) + "=" + Escaped(value, false) + "\n";
}

}  // namespace

std::string AnnotationColumn(const AnnotationPairs& annotations) {
    if (annotations.empty()) return "";
    std::string column = "\n";
    for (const auto& [key, value] : annotations) column += Line(key, value);
    return column;
}

AnnotationPairs ReadAnnotationColumn(const std::string& column) {
    AnnotationPairs annotations;
    std::string key, value;
    bool inValue = false;
    for (size_t at = column.empty() ? 0 : 1; at < column.size(); ++at) {
        const char c = column[at];
        std::string& part = inValue ? value : key;
        if (c == '\\' && at + 1 < column.size()) {
            const char next = column[++at];
            part += next == 'n' ? '\n' : next;
        } else if (c == '=' && !inValue) {
            inValue = true;
        } else if (c == '\n') {
            // Only a raw line end stores a pair, so text after the last one is dropped. The
            // moved-from strings are cleared because their content is unspecified.
            annotations.emplace_back(std::move(key), std::move(value));
            key.clear();
            value.clear();
            inValue = false;
        } else {
            part += c;
        }
    }
    return annotations;
}

bool AnnotationPattern(const std::string& filter, std::string* pattern) {
    pattern->clear();
    if (filter.empty()) return true;
    // "os:a:b" becomes the line "os=a:b"; the line end put before it keeps the key "os" from
    // matching the tail of "macos".
    const size_t colon = filter.find(':');
    if (colon == std::string::npos) return false;
    // LikePattern's own % at each end: the line, with its line ends, anywhere in the column.
    *pattern = LikePattern("\n" + Line(filter.substr(0, colon), filter.substr(colon + 1)));
    return true;
}

}  // namespace zkexhand
