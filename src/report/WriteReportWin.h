#pragma once

#include <windows.h>

#include "process/ThreadFactsWin.h"
#include "report/ReportPlace.h"
#include "report/StackScan.h"

namespace zkexhand {

// What the crash entry knows of a crash besides its exception pointers.
struct CrashSite {
    // The crashed thread's stack as it was before the report moved to a stack of its own.
    StackBounds stack;
    // The report stands for a call of the C runtime's abort: the context's Eip is the return
    // address of that call, not the exact address of a fault.
    bool abortCalled;
    // The other threads, stopped by the crash entry before the report began.
    const ThreadFacts* threads = nullptr;
    // A hang report: the process goes on, so no step may wait for a lock another thread holds.
    bool processGoesOn = false;
};

// Composes one crash report into its place (the open log) and announces the crash as an
// event first, under the application's name, naming the file that holds the report (after
// the text when the place says it must wait). Returns normally in every case.
void WriteReport(ReportPlace& place, EXCEPTION_POINTERS* pointers, const char* appName,
                 const CrashSite& site);

// A hang report into its place: the same sections, for a thread of a process that goes on.
// context and site.stack are the hung thread's, taken while it was suspended; site.threads are
// the others. thread and seconds: who stopped answering, and for how long.
void WriteHangReport(ReportPlace& place, const CONTEXT& context, const CrashSite& site, uint32_t thread,
                     uint32_t seconds);

}  // namespace zkexhand
