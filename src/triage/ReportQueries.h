#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reader/ReportReader.h"

namespace zkexhand {

// What the desk and the server ask of a report and how they show its values: file names,
// logical addresses, the best walk, times, the main module.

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

// The time stamp in ISO 8601, "2026-12-22T08:52:11.368": the report's local time as written,
// with no zone, which the report does not give. Text that is not a time stamp stays as it is.
std::string IsoTime(const std::string& timeStamp);

// Length of the valid UTF-8 sequence at text[at] (a byte of 0x80 and above), 0 when there is none.
size_t Utf8Length(std::string_view text, size_t at);

// The image the process ran: the first module of the Modules section whose file name ends in
// ".exe"; null when the report has none.
const ModuleEntry* MainModule(const ReportBody& body);

// The crash a report tells of, the same in every copy of it, cut or whole: a hash of what its
// head says of it (the time stamp to the millisecond, the summary and the registers), which the
// writer puts down first, and the faulting module's file name, so that the same crash of a
// renamed host is another; the module's folder is left out (scrubbing may change it), and the
// file name is read from summaryAsSent, the summary line as the writer put it down. Empty when
// the head itself was cut. A crash is counted once: a cut copy beside another copy of it, or a
// whole copy beside a cut one, is not a crash of its own.
std::string CrashKey(const Report& report, std::string_view summaryAsSent);

}  // namespace zkexhand
