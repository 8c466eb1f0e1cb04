#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "reader/ReportReader.h"

namespace zkexhand {

// zke's JSON: values built as nlohmann-json's ordered objects (members in the order they are
// set) and written by JsonText, whose strings keep zke's own form. nlohmann's dump would
// refuse a string that is not UTF-8 (a path in a double-byte code page), and writes control
// characters as \n or \u001f where zke writes \u000A and \u001F; its tree is used, its writer
// is not.
using Json = nlohmann::ordered_json;

// JSON string literal of text: valid UTF-8 passes, other bytes become \u00XX (as Latin-1), and
// so do control characters and DEL.
std::string JsonString(std::string_view text);

// value as one line of JSON without spaces: strings by JsonString, numbers in decimal.
std::string JsonText(const Json& value);

// The members that tell of the process where the report has the sections, added to object:
// "os", "codePage", "mainModule" (its "file", "version" and "codeId"), "threads" (the other
// threads) and "addressSpace" ("freeMiB", "totalMiB", "largestFreeKiB").
void AddProcessMembers(const ReportBody& body, Json* object);

// What the application told the reporter, where the report has it: "annotations" (an object
// of key and value), "breadcrumbs" (oldest first: "time_local", "thread", "text", "cut" when
// cut) and "attached_files" ("path", then "size", "tail_bytes" and "tail", or "not_read").
// Texts are the application's bytes (escapes taken back); a path is shown by shownPath.
void AddContextMembers(const ReportBody& body,
                       const std::function<std::string(const std::string&)>& shownPath, Json* object);

}  // namespace zkexhand
