#pragma once

#include <cstdint>

#include "base/ReportFormat.h"

namespace zkexhand {

// A report made from one of the hooks into the C runtimes (abort, invalid parameter, pure
// call) stands on an exception record that the hook makes; the record's code and parameters
// say what the runtime reported. Every such report is flagged as made at a runtime call
// (CrashSite::abortCalled), so a real exception with the same code is never read this way.

// abort() (no parameters), a failed assertion or a pure virtual call (one of the kinds below
// first): kStatusFatalAppExit, the code the Universal CRT's own abort reports.
// The invalid-parameter handler: its five arguments as the runtime passed them (expression,
// function and file as UTF-16 strings or null, the line, the reserved word).
constexpr uint32_t kStatusInvalidCRuntimeParameter = 0xC0000417;
constexpr uint32_t kInvalidParameterCount = 5;
// What the heap manager raises when it finds its heap corrupted.
constexpr uint32_t kStatusHeapCorruption = 0xC0000374;

// The first parameter of a kStatusFatalAppExit record.
enum RuntimeReportKind : uint32_t {
    kAssertionReport = 1,      // then message, file (narrow) and line: _assert
    kWideAssertionReport = 2,  // then message, file (UTF-16) and line: _wassert
    kPureCallReport = 3,
};
constexpr uint32_t kAssertionCount = 4;

}  // namespace zkexhand
