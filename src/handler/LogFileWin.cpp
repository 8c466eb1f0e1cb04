#include "handler/LogFileWin.h"

namespace {
// One byte near the top of the 63-bit offset range: no log ever reaches it.
constexpr DWORD kLockOffsetLow = 0xFFFFFFF0;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockPollMs = 10;

OVERLAPPED LockRange() {
    OVERLAPPED range = {};
    range.Offset = kLockOffsetLow;
    range.OffsetHigh = kLockOffsetHigh;
    return range;
}
}  // namespace

HANDLE OpenLogForAppend(const char* path) {
    if (path == nullptr || path[0] == '\0') return INVALID_HANDLE_VALUE;
    // Append access without FILE_WRITE_DATA: every write goes to the end. LockFileEx needs
    // read or write data access on the handle, hence FILE_READ_DATA.
    return CreateFileA(path, FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

bool LockLog(HANDLE log, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        OVERLAPPED range = LockRange();
        if (LockFileEx(log, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range))
            return true;
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(kLockPollMs);
    }
}

void UnlockLog(HANDLE log) {
    OVERLAPPED range = LockRange();
    UnlockFileEx(log, 0, 1, 0, &range);
}
