/*
 * Turns an exception's code, place, time and registers into the fixed text that opens a report;
 * the summary is formatted into a caller's buffer, so the same text can go into both the event and
 * the log.
 */
#include "report/ReportHead.h"

#include "base/ReportFormat.h"
#include "base/TextFormat.h"

namespace zkexhand {

size_t FormatSummary(char* out, size_t capacity, uint32_t code, const char* name, uint32_t address,
                     const SectionOffset& where, const char* moduleName) {
    return FormatText(out, capacity, "%08X (%s), Address %08X (%02X:%08X), Faulting module is %s, ", code,
                      name, address, where.section, where.offset, moduleName);
}

size_t FormatEventText(char* out, size_t capacity, const char* summary, const char* logPath) {
    // No separator stands before the sentence: the summary brings its own, and an empty one leaves
    // the sentence whole.
    return FormatText(out, capacity, "%sInformation on this exception can be found in the file %s", summary,
                      logPath);
}

void WriteSeparator(LineWriter& writer, const LocalTime& time) {
    // Only the hour is padded with a space: five past nine starts as " 9:05".
    writer.Print("\r\n\r\n%s\r\n%d/%d/%d %2d:%02d:%02d:%03d\r\n", kSeparatorLine, time.wMonth, time.wDay,
                 time.wYear, time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
}

void WriteSummary(LineWriter& writer, const char* summary, size_t length) {
    if (length != 0) writer.Write(summary, length);
    writer.Write("\r\n", 2);
}

void WriteRegisters(LineWriter& writer, const RegisterSet& r) {
    writer.Print("EAX=%08X\r\nEBX=%08X\r\nECX=%08X\r\nEDX=%08X\r\nESI=%08X\r\nEDI=%08X\r\n", r.Eax, r.Ebx,
                 r.Ecx, r.Edx, r.Esi, r.Edi);
    // %04X is a minimum width, so selectors must arrive cut to 16 bits; 0x12340023 would print all
    // eight digits.
    writer.Print("CS:EIP=%04X:%08X\r\n", r.SegCs, r.Eip);
    writer.Print("SS:ESP=%04X:%08X  EBP=%08X\r\n", r.SegSs, r.Esp, r.Ebp);
    writer.Print("DS=%04X  ES=%04X  FS=%04X  GS=%04X\r\n", r.SegDs, r.SegEs, r.SegFs, r.SegGs);
    writer.Print("Flags=%08X\r\n", r.EFlags);
}

}  // namespace zkexhand
