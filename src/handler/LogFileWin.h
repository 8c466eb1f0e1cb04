#pragma once

#include <windows.h>

// The crash log, opened so that every write lands at the current end of the file: a report
// never overwrites a byte of an earlier one, even when another process appends at the same time.
// INVALID_HANDLE_VALUE when it cannot be opened (missing folder, no access, empty path).
HANDLE OpenLogForAppend(const char* path);

// How long a report waits for another process's report to finish before it writes all the same.
constexpr DWORD kLogLockTimeoutMs = 30000;

// Takes the cross-process lock that keeps each report whole against concurrent writers:
// a byte-range lock far beyond any real end of the log, so it holds for every spelling of
// the path and the system drops it when a process dies holding it. Polls, so the wait is
// bounded; false when the bound ran out.
bool LockLog(HANDLE log, DWORD timeoutMs = kLogLockTimeoutMs);
void UnlockLog(HANDLE log);
