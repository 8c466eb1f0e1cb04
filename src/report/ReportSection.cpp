#include "report/ReportSection.h"

void WriteCutLine(LineWriter& writer, const GuardedFault& fault) {
    writer.Print("    (cut short by exception %08X at %08X)\r\n", fault.code, fault.address);
}
