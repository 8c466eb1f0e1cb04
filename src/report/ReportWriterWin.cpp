#include "report/ReportWriterWin.h"

#include <cstdint>

#include "base/FileSinkWin.h"
#include "base/LineWriter.h"
#include "notify/EventLogClient.h"
#include "report/CallStackWin.h"
#include "report/Cause.h"
#include "report/CodeListing.h"
#include "report/CxxException.h"
#include "report/DebugHelpWin.h"
#include "report/ExceptionName.h"
#include "report/LogicalAddress.h"
#include "report/ProcessMemory.h"
#include "report/ReportHead.h"
#include "report/StackScanWin.h"

namespace {

// Segment selectors are 16 bits; the upper half of their CONTEXT fields is not defined
// (Wine's RaiseException leaves stack bytes there), so only the selector is printed.
RegisterSet RegistersOf(const CONTEXT& c) {
    constexpr uint32_t kSelector = 0xFFFF;
    return RegisterSet{c.Eax,
                       c.Ebx,
                       c.Ecx,
                       c.Edx,
                       c.Esi,
                       c.Edi,
                       c.Eip,
                       c.SegCs & kSelector,
                       c.Esp,
                       c.SegSs & kSelector,
                       c.Ebp,
                       c.SegDs & kSelector,
                       c.SegEs & kSelector,
                       c.SegFs & kSelector,
                       c.SegGs & kSelector,
                       c.EFlags};
}

LocalTime Now() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

// The summary line for the exception record, or an empty one when its address lies in no module.
size_t Summarise(const EXCEPTION_RECORD& record, char (&summary)[kSummaryCapacity]) {
    summary[0] = '\0';
    char moduleName[MAX_PATH];
    SectionOffset where;
    const uintptr_t address = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
    if (!FindLogicalAddress(address, moduleName, sizeof(moduleName), &where)) return 0;
    return FormatSummary(summary, sizeof(summary), record.ExceptionCode, ExceptionName(record.ExceptionCode),
                         static_cast<uint32_t>(address), where, moduleName);
}

// The thrown type of a C++ exception nobody caught, readable where IMAGEHLP can undecorate it;
// empty when the record is not of a C++ throw or its throw information cannot be read.
void FindThrownType(const EXCEPTION_RECORD& record, char (&type)[kTypeNameCapacity]) {
    uint32_t parameters[EXCEPTION_MAXIMUM_PARAMETERS] = {};
    const uint32_t count = record.NumberParameters < EXCEPTION_MAXIMUM_PARAMETERS
                               ? record.NumberParameters
                               : EXCEPTION_MAXIMUM_PARAMETERS;
    for (uint32_t i = 0; i < count; ++i)
        parameters[i] = static_cast<uint32_t>(record.ExceptionInformation[i]);
    char decorated[kTypeNameCapacity];
    if (!FindThrownTypeName(LiveProcessMemory(), record.ExceptionCode, count, parameters, decorated)) {
        type[0] = '\0';
        return;
    }
    if (!UnDecorateTypeName(decorated, type, sizeof(type))) {
        for (size_t i = 0; i < sizeof(type); ++i) type[i] = decorated[i];
    }
    type[sizeof(type) - 1] = '\0';
}

}  // namespace

void ReportWriter(HANDLE log, EXCEPTION_POINTERS* pointers, const char* logPath, const char* appName,
                  const CrashSite& site) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    const CONTEXT& context = *pointers->ContextRecord;
    // The IMAGEHLP walk may change the context; the scan starts where the fault left ESP.
    const uint32_t faultEsp = context.Esp;

    char summary[kSummaryCapacity];
    const size_t summaryLength = Summarise(record, summary);
    char eventText[kEventTextCapacity];
    FormatEventText(eventText, sizeof(eventText), summary, logPath);
    // The event goes out before anything is written to the log; the client lives until the
    // report is complete.
    EventLogClient eventLog(appName, 0);
    eventLog.Report("Exception", eventText, 0);

    FileSink sink(log);
    LineWriter writer(sink);
    WriteSeparator(writer, Now());
    WriteSummary(writer, summary, summaryLength);
    WriteRegisters(writer, RegistersOf(context));
    WriteCodeListing(writer, context.Eip);
    const bool symbols = LoadDebugHelp();
    if (symbols)
        WriteCallStackByStackWalk(writer, pointers->ContextRecord, site.abortCalled);
    else
        WriteCallStackByFrames(writer, context, site.abortCalled);
    char thrownType[kTypeNameCapacity];
    FindThrownType(record, thrownType);
    WriteCause(writer, site.abortCalled, thrownType);
    WriteStackScan(writer, faultEsp, site.stack, symbols);
    if (symbols) DebugHelp.SymCleanup(GetCurrentProcess());
    eventLog.Release();
}
