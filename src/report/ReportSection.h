#pragma once

#include <cstdint>

#include "base/GuardedCall.h"
#include "base/LineWriter.h"

namespace zkexhand {

// "    (cut short by exception %08X at %08X)\r\n": the line that ends a section of the report
// that an exception cut short, with the exception's code and address.
void WriteCutLine(LineWriter& writer, const GuardedFault& fault);

// "    (%s skipped: the %s is held by thread %u)\r\n": the line that stands for a step left
// out because it would have waited on a lock that another thread holds, with the step's name
// ("Event", "Call stack by IMAGEHLP", "File Version Data"), the lock's ("loader lock",
// "process heap's lock") and the holder's thread id.
void WriteSkipLine(LineWriter& writer, const char* step, const char* lock, uint32_t thread);

// "    (%s skipped: the largest free block of address space is %u KiB)\r\n": the line that
// stands for a step left out because the address space has no room for it, with the step's
// name and the largest free block's size.
void WriteRoomSkipLine(LineWriter& writer, const char* step, uint32_t largestFreeKiB);

// Runs one section of the report under the guard (Windows only). An exception that nothing
// inside the section handles ends the section with the cut line, and the report goes on with
// the next one; what the section wrote before stays. True when it ran to its end.
template <typename Section>
bool RunReportSection(LineWriter& writer, Section&& section) {
    GuardedFault fault;
    if (RunGuarded(section, &fault)) return true;
    WriteCutLine(writer, fault);
    return false;
}

}  // namespace zkexhand
