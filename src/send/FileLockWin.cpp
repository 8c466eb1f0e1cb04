#include <windows.h>

#include "base/ReportFormat.h"
#include "send/FileLock.h"

namespace zkexhand {

namespace {

constexpr DWORD kPollMs = 50;

// Locks one byte at offset of file, polling so that the wait has a bound.
FileLock::Result LockByte(HANDLE file, uint64_t offset, bool exclusive, DWORD waitMs) {
    for (const DWORD start = GetTickCount();;) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
        if (LockFileEx(file, flags, 0, 1, 0, &at)) return FileLock::Result::kHeld;
        if (GetLastError() != ERROR_LOCK_VIOLATION) return FileLock::Result::kUnsupported;
        if (GetTickCount() - start >= waitMs) return FileLock::Result::kBusy;
        Sleep(kPollMs);
    }
}

FileLock::Result OpenAndLock(const std::string& path, DWORD creation, uint64_t offset, bool exclusive,
                             DWORD waitMs, intptr_t* handle) {
    // Shared for everything, so neither the DLL's append nor another sender is refused the file.
    const HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FileLock::Result::kUnsupported;
    const FileLock::Result result = LockByte(file, offset, exclusive, waitMs);
    if (result == FileLock::Result::kHeld) {
        *handle = reinterpret_cast<intptr_t>(file);
    } else {
        CloseHandle(file);
    }
    return result;
}

}  // namespace

// Closing the handle releases its locks.
FileLock::~FileLock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

FileLock::Result FileLock::LockStateFile(const std::string& path, unsigned waitMs) {
    return OpenAndLock(path, OPEN_ALWAYS, 0, true, waitMs, &handle_);
}

FileLock::Result FileLock::LockLogWriters(const std::string& log, unsigned waitMs) {
    return OpenAndLock(log, OPEN_EXISTING, kLogLockOffset, false, waitMs, &handle_);
}

}  // namespace zkexhand
