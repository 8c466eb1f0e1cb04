#pragma once

#include <windows.h>

// Composes one crash report into the open log (positioned at its end) and announces the
// crash as an event first, under the application's name, naming the log. Returns normally
// in every case.
void ReportWriter(HANDLE log, EXCEPTION_POINTERS* pointers, const char* logPath, const char* appName);
