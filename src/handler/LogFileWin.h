#pragma once

#include <windows.h>

namespace zkexhand {

// The crash log, opened so that every write lands at the current end of the file: a report
// never overwrites a byte of an earlier one, even when another process appends at the same time.
//
// Opening a file by its path converts the path on the process heap (and, for an ANSI path,
// through the ANSI code page), and the heap may be what crashed. So installation prepares a
// handle to the log's folder and the log's file name as wide text, and the crash opens the
// file relative to that handle with the system's own call, which takes both as they are.

// At installation, after the log path is known (logPath: the ANSI text of it, for the event;
// empty for no log): the host executable's folder and, in case that folder cannot be
// written at the crash, %LOCALAPPDATA% for the fallback %LOCALAPPDATA%\CrashDumps\, the log
// keeping its file name there. Replaces what an earlier installation prepared.
void PrepareLogFile(const char* logPath);

// At removal: closes the folder handles; a crash after it writes no log.
void ForgetLogFile();

// At the crash: the log opened for append in the host's folder, else in
// %LOCALAPPDATA%\CrashDumps\ (the folder made then if it is missing). *usedPath gets the
// ANSI text of the path that was opened. INVALID_HANDLE_VALUE when neither can be opened.
HANDLE OpenLogForAppend(const char** usedPath);

// At the crash, for a report that the log in the host's folder could not take whole: the
// fallback log alone, opened as OpenLogForAppend opens it.
HANDLE OpenFallbackForAppend(const char** usedPath);

// The text of the log path in the host's folder that the last installation prepared, whether
// or not it can be opened; empty when there is none.
const char* MeantLogPath();

// Whether usedPath (from OpenLogForAppend) is the log in the host's folder, not the fallback.
bool IsLogInPlace(const char* usedPath);

// Sets the end of the log opened as usedPath (by one of the two calls above) back to end, a
// report's first byte. The append handle cannot, so the file is opened again for it.
bool SetLogEnd(const char* usedPath, ULONGLONG end);

// The bytes this process may still write on the log's volume (a quota counted); false when
// the system does not say.
bool LogRoom(HANDLE log, ULONGLONG* room);

// How long a report waits for another process's report to finish before it writes all the same.
constexpr DWORD kLogLockTimeoutMs = 30000;

// Takes the cross-process lock that keeps each report whole against concurrent writers:
// a byte-range lock far beyond any real end of the log, so it holds for every spelling of
// the path and the system drops it when a process dies holding it. Polls, so the wait is
// bounded; false when the bound ran out.
bool LockLog(HANDLE log, DWORD timeoutMs = kLogLockTimeoutMs);
void UnlockLog(HANDLE log);

}  // namespace zkexhand
