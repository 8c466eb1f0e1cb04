#pragma once

#include <cstddef>
#include <cstdint>

#include "base/LineWriter.h"
#include "process/LogicalAddress.h"

namespace zkexhand {

// The processor state that the register block prints, in the platform's own field names.
struct RegisterSet {
    uint32_t Eax, Ebx, Ecx, Edx, Esi, Edi;
    uint32_t Eip, SegCs, Esp, SegSs, Ebp;
    uint32_t SegDs, SegEs, SegFs, SegGs;
    uint32_t EFlags;
};

struct LocalTime {
    uint16_t wYear, wMonth, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

// The summary and the event text are bounded: a name of up to 511 characters and a module
// name of up to 259 fit with room to spare.
constexpr size_t kSummaryCapacity = 1024;
constexpr size_t kEventTextCapacity = kSummaryCapacity + 320;

// The summary line without its line end; it ends in a comma and a space. Returns its length.
size_t FormatSummary(char* out, size_t capacity, uint32_t code, const char* name, uint32_t address,
                     const SectionOffset& where, const char* moduleName);

// The event text: the summary (possibly empty) followed directly by the sentence naming the log.
size_t FormatEventText(char* out, size_t capacity, const char* summary, const char* logPath);

// Two empty lines, the 25 equals signs and the time stamp line.
void WriteSeparator(LineWriter& writer, const LocalTime& time);
// The summary (nothing when empty) and its CR LF.
void WriteSummary(LineWriter& writer, const char* summary, size_t length);
// The ten register lines from EAX= to Flags=.
void WriteRegisters(LineWriter& writer, const RegisterSet& registers);

}  // namespace zkexhand
