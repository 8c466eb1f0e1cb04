/*
 * Builds report texts for tests by putting other call stacks and causes into the sample report.
 * Frame makes the lines of one stack entry and Thrown those of an uncaught C++ exception;
 * ReportWith takes both and returns the whole text.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "reader/SampleReport.h"

// Reports made of the hand-made one with other call stacks and causes.

// A frame block in the layout of FrameTwo, with a symbol or an export when given.
inline Lines Frame(uint32_t address, const std::string& module, uint32_t offset,
                   const std::string& symbol = "", const std::string& exportName = "") {
    // The formatted texts have fixed widths that fit these buffers: address 0x401000 gives
    // "00401000  0063FE88", 18 characters and the terminator. Names of any length are joined as
    // strings instead.
    char head[32], logical[48], listing[64];
    std::snprintf(head, sizeof(head), "%08X  0063FE88", address);
    std::snprintf(logical, sizeof(logical), "    Logical Address: 0001:%08X", offset);
    std::snprintf(listing, sizeof(listing), "------> %08x c3               ret", address);
    Lines frame = {head, "    Filename: " + module, logical};
    if (!symbol.empty()) frame.push_back("    Nearest symbol: " + symbol + "+0x3");
    if (!exportName.empty()) frame.push_back("    Nearest export: " + exportName + "+0x10");
    frame.push_back(listing);
    frame.push_back("    Stack Dump");
    return frame;
}

inline std::string ReportWith(const std::vector<Lines>& frames, const Lines& cause) {
    Sections s;
    // The column titles are the first block, so the given frames follow them in order, innermost
    // or not as the caller lists them.
    std::vector<Lines> stack = {{"", "Call stack:", "Address   Frame"}};
    stack.insert(stack.end(), frames.begin(), frames.end());
    s.stack = Sections::Join(stack);
    s.cause = cause.empty() ? Lines{} : Sections::Join({{"", "Cause:"}, cause});
    return s.Text();
}

constexpr char kHost[] = "Z:\\app\\Host.exe";
constexpr char kRuntime[] = "C:\\windows\\system32\\msvcrt.dll";
constexpr char kReporter[] = "Z:\\app\\ZKExHand.dll";

inline Lines Thrown(const std::string& type, const std::string& at) {
    return {"    abort() was called", "    C++ exception: " + type, "    thrown at " + at + "  " + kHost};
}
