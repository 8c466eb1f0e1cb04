// The block that a cost host shares with the harness through a named file mapping: the
// host stamps the moment just before its fault, and its in-process timings, in
// QueryPerformanceCounter ticks, which under Wine count from one clock for every process.
#pragma once

#include <cstdint>

struct CostRecord {
    int64_t frequency;       // ticks per second, as the host saw it
    int64_t faultStamp;      // just before the fault; zero when the host never got there
    int64_t steps[4];        // what the steps of the mode took, slots below; unused ones stay zero
    int32_t symbolsFound;    // symbol modes: how many of the look-ups named a symbol
    uint32_t symbolOptions;  // symbol modes: SymGetOptions before the mode changed anything
};

// The symbol modes look up the ten frames' functions and the two system frames below main.
constexpr int kSymbolLookups = 12;

// Slots of steps[] in the install mode.
constexpr int kLoadReporterStep = 0;  // LoadLibraryA("ZKExHand.dll")
constexpr int kFirstInstallStep = 1;  // the first NewExceptionHandler
constexpr int kLaterInstallStep = 2;  // the median of the later ones
constexpr int kPreloadStep = 3;       // install-after-user32: LoadLibraryA("user32.dll") first

// Slots of steps[] in the symbol modes.
constexpr int kLoadDebugHelpStep = 0;  // LoadLibraryA of IMAGEHLP.DLL and GetProcAddress
constexpr int kSymInitializeStep = 1;  // SymInitialize, after SymSetOptions where the mode says
constexpr int kSymbolLookupStep = 2;   // SymGetSymFromAddr, kSymbolLookups times
constexpr int kSymCleanupStep = 3;     // SymCleanup
