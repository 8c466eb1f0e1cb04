#pragma once

#include <windows.h>

// Composes one crash report into the open log (positioned at its end) and announces the
// crash as an event first. Returns normally in every case.
void ReportWriter(HANDLE log, EXCEPTION_POINTERS* pointers, const char* logPath);
