#pragma once

// What ContextHost writes and the test expects back.
#include <string>

constexpr unsigned kAttachedTail = 300;
constexpr char kOddKey[] = "a=b\r\nc\x01";
constexpr char kOddValue[] = "x<U+0041>y\tz";

inline std::string AttachedFileName(const std::string& app) {
    return "ContextHost-" + app + ".txt";
}
inline std::string MissingFileName(const std::string& app) {
    return "ContextHost-" + app + "-missing.txt";
}

// Lines with CR LF, then a last line with control bytes and no line end.
inline std::string AttachedFileText() {
    std::string text;
    for (int n = 0; n < 2000; ++n) text += "line " + std::to_string(n) + " of the log\r\n";
    return text + "last\t\x1B[0m line";
}
