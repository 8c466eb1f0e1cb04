#pragma once

#include <cstdint>

#include "handler/LogPath.h"

namespace zkexhand {

// The process-wide state of the installed handler. Only installation and removal write
// AppName and LogFilePath; the crash entry reads them.
extern char AppName[kPathCapacity];
extern char LogFilePath[kPathCapacity];
// The exit code of every process that reaches the crash entry.
constexpr unsigned kCrashExitCode = 0xFFFFFFFF;

// Admits exactly one report per process: the entry whose increment gives 0 writes it. A removal
// holds it at a large value while it takes the state down (see HoldGateForRemoval).
extern volatile long ReentryCount;
// The thread that was admitted to write the report; 0 before any crash.
extern volatile unsigned long ReportingThread;  // a DWORD

}  // namespace zkexhand
