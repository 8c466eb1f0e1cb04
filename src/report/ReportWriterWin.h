#pragma once

#include <windows.h>

#include "report/StackScan.h"

// Composes one crash report into the open log (positioned at its end) and announces the
// crash as an event first, under the application's name, naming the log. stack: the crashed
// thread's stack bounds as they were before the report moved to a stack of its own. Returns
// normally in every case.
void ReportWriter(HANDLE log, EXCEPTION_POINTERS* pointers, const char* logPath, const char* appName,
                  const StackBounds& stack);
