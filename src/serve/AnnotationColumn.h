#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zkexhand {

// A report's annotations as the store keeps them, in one text column of the report's row, so
// that keeping a report stays one insert and the annotations stay when retention removes the
// text: "\n" then each "key=value\n", where a key's '\\', '=' and line end are written "\\\\",
// "\\=" and "\\n", and a value's '\\' and line end "\\\\" and "\\n". An annotation filter is then
// one LIKE over the column.
using AnnotationPairs = std::vector<std::pair<std::string, std::string>>;

std::string AnnotationColumn(const AnnotationPairs& annotations);
AnnotationPairs ReadAnnotationColumn(const std::string& column);

// The LIKE pattern (escape '!') of the filter "KEY:VALUE" (the key ends at the first ':'):
// the reports with that annotation. Empty for an empty filter; false for text without ':'.
bool AnnotationPattern(const std::string& filter, std::string* pattern);

}  // namespace zkexhand
