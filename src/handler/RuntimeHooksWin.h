#pragma once

#include <windows.h>

#include "report/StackScan.h"

namespace zkexhand {

// abort() raises no exception, so without a handler of its own a C++ program that dies of an
// uncaught exception (std::terminate calls abort) or of a failed assertion leaves no report;
// nor does the C runtime's invalid-parameter path (a fail-fast) or a pure virtual call. These
// hooks catch the C runtimes' SIGABRT, invalid-parameter and pure-call handlers and send them
// down the crash entry's road, on a record made as report/RuntimeReport.h describes.

// Sets a SIGABRT handler through the signal function of each C runtime loaded in the process
// now: msvcrt.dll (MinGW's) and ucrtbase.dll (the Universal CRT's), and its invalid-parameter
// and pure-call handlers where it exports their setters. A runtime loaded later is not
// covered. The handlers each had are kept, to be put back at removal.
void InstallRuntimeHooks();

// Puts back the handlers each runtime had before the last installation; a removal after that
// one sets the default handling, as removing the filter twice does.
void RemoveRuntimeHooks();

// For a report made from a hook: moves the captured context to the code that called into the
// runtime: Eip to the first return address outside this library and the C runtimes (along the
// saved frame pointers, else on the stack from esp up), Esp just above its slot, and Ebp to
// that caller's frame where the frame pointers led there. The record's address follows Eip.
// When that code called _assert or _wassert, the record takes its arguments.
// Runs after admission.
void PlaceAtRuntimeCaller(EXCEPTION_RECORD& record, CONTEXT& context, const StackBounds& stack);

}  // namespace zkexhand
