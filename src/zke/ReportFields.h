#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reader/ReportReader.h"

// What the desk tool shows of a report: file names, logical addresses, signatures, times.

// The last component of a Windows path (after the last '\' or '/').
std::string_view FileNameOf(std::string_view path);
std::string FoldCase(std::string_view text);  // ASCII letters to lower case

std::string Hex8(uint32_t value);
// "01:000005B3" for the summary, "0001:000005B3" for frames: the widths the report uses.
std::string SummaryAddress(const ReportSummary& summary);
std::string FrameAddress(uint32_t section, uint32_t offset);

// The walk that describes the stack best: the frame-pointer walk when it follows a cut one.
const std::vector<StackFrame>& BestFrames(const ReportBody& body);

// Month/day/year hour:minute:second:millisecond as one number that sorts by time.
uint64_t TimeKey(const std::string& timeStamp);

// JSON string literal of text: valid UTF-8 passes, other bytes become \u00XX (as Latin-1).
std::string JsonString(std::string_view text);
