#pragma once

#include <windows.h>

#include "report/StackScan.h"

// abort() raises no exception, so without a handler of its own a C++ program that dies of an
// uncaught exception (std::terminate calls abort) or of a failed assertion leaves no report.
// These hooks catch the C runtimes' SIGABRT and send it down the crash entry's road.

// Sets a SIGABRT handler through the signal function of each C runtime loaded in the process
// now: msvcrt.dll (MinGW's) and ucrtbase.dll (the Universal CRT's). A runtime loaded later
// is not covered. The handler each had is kept, to be put back at removal.
void InstallAbortHooks();

// Puts back the handler each runtime had before the last installation; a removal after that
// one sets the default handling, as removing the filter twice does.
void RemoveAbortHooks();

// For a report made from the abort signal: moves the captured context to the code that called
// abort: Eip to the first return address outside this library and the C runtimes (along the
// saved frame pointers, else on the stack from esp up), Esp just above its slot, and Ebp to
// that caller's frame where the frame pointers led there. The record's address follows Eip.
// Runs after admission.
void PlaceAtAbortCaller(EXCEPTION_RECORD& record, CONTEXT& context, const StackBounds& stack);
