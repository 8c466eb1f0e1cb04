/*
 * Formats the one-line notes that stand in the report for a section cut short or a step left out,
 * each indented and ended with CR LF.
 */
#include "report/ReportSection.h"

namespace zkexhand {

void WriteCutLine(LineWriter& writer, const GuardedFault& fault) {
    writer.Print("    (cut short by exception %08X at %08X)\r\n", fault.code, fault.address);
}

// The cast matches %u, which takes an unsigned int.
void WriteSkipLine(LineWriter& writer, const char* step, const char* lock, uint32_t thread) {
    writer.Print("    (%s skipped: the %s is held by thread %u)\r\n", step, lock,
                 static_cast<unsigned>(thread));
}

void WriteRoomSkipLine(LineWriter& writer, const char* step, uint32_t largestFreeKiB) {
    writer.Print("    (%s skipped: the largest free block of address space is %u KiB)\r\n", step,
                 static_cast<unsigned>(largestFreeKiB));
}

}  // namespace zkexhand
