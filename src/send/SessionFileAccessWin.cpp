/*
 * Gives the sender its session file, process check and random bytes through the Windows API.
 * Dropping sessions opens the file, takes the writers' lock, reads, compacts, rewrites in place
 * and cuts the file to its new length, all on one handle. The lock is polled for a limited time,
 * and when it cannot be had the file stays as it was.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include "base/ReportFormat.h"
#include "base/SessionFile.h"
#include "send/SessionFileAccess.h"

namespace zkexhand {

namespace {

// A writer holds the lock for one write of a record; this is far past that under any load.
constexpr DWORD kWritersLockMs = 5000;
// At most some 500 tries fit into kWritersLockMs.
constexpr DWORD kPollMs = 10;

// The length counts the terminating null, because -1 is passed for the source length, and the last
// resize takes it off: "a.zks" gives 6 and leaves 5 characters. A failed conversion gives an empty
// path.
std::wstring WidePath(const std::string& path) {
    const int length = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(length > 0 ? static_cast<size_t>(length) : 1, L'\0');
    if (length > 0) MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &wide[0], length);
    wide.resize(wide.size() - 1);
    return wide;
}

bool ReadAll(HANDLE file, std::string* bytes) {
    LARGE_INTEGER size;
    // The limit also keeps the size within the DWORD that ReadFile takes.
    if (!GetFileSizeEx(file, &size) || static_cast<ULONGLONG>(size.QuadPart) > kMaxSessionFileBytes)
        return false;
    bytes->assign(static_cast<size_t>(size.QuadPart), '\0');
    LARGE_INTEGER start = {};
    DWORD got = 0;
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return false;
    if (!bytes->empty() && !ReadFile(file, &(*bytes)[0], static_cast<DWORD>(bytes->size()), &got, nullptr))
        return false;
    // Shortens the text when the file gave fewer bytes than its size promised.
    bytes->resize(got);
    return true;
}

// The 64-bit offset travels as two 32-bit halves. Locking and unlocking must name the same range,
// so both get it from here.
OVERLAPPED LockRange() {
    OVERLAPPED range = {};
    range.Offset = static_cast<DWORD>(kLogLockOffset);
    range.OffsetHigh = static_cast<DWORD>(kLogLockOffset >> 32);
    return range;
}

// LockFileEx would otherwise wait without limit on this handle, so it is told to fail at once and
// is tried again until the time is up.
bool LockWriters(HANDLE file) {
    for (const DWORD start = GetTickCount();;) {
        OVERLAPPED range = LockRange();
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range))
            return true;
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // is 32 ms.
        if (GetTickCount() - start >= kWritersLockMs) return false;
        Sleep(kPollMs);
    }
}

}  // namespace

bool ReadSessionFile(const std::string& path, std::string* bytes) {
    // Sharing everything lets a writer have the file open, or open it, during the read.
    HANDLE file = CreateFileW(WidePath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool read = ReadAll(file, bytes);
    CloseHandle(file);
    return read;
}

bool DropSessions(const std::string& path, const std::set<std::string>& drop, std::string* error) {
    HANDLE file = CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = path + ": cannot be opened to drop the sessions sent";
        return false;
    }
    bool done = false;
    // The file is read only once the lock is held, so a record written under that lock before is
    // in the bytes that are compacted.
    if (LockWriters(file)) {
        std::string bytes;
        if (ReadAll(file, &bytes)) {
            const std::string kept = CompactSessionFile(bytes, drop, kMaxSessionFileBytes);
            LARGE_INTEGER start = {};
            DWORD written = 0;
            // ReadAll left the file pointer at the end, so it goes back first. SetEndOfFile cuts
            // at the pointer, which after the write stands at kept.size(); with nothing kept it
            // stands at 0 and the file becomes empty.
            done = SetFilePointerEx(file, start, nullptr, FILE_BEGIN) &&
                   (kept.empty() ||
                    (WriteFile(file, kept.data(), static_cast<DWORD>(kept.size()), &written, nullptr) &&
                     written == kept.size())) &&
                   SetEndOfFile(file);
        }
        OVERLAPPED range = LockRange();
        // Unlocked explicitly, since Windows may release a lock left to CloseHandle only some time
        // later.
        UnlockFileEx(file, 0, 1, 0, &range);
    }
    CloseHandle(file);
    if (!done) *error = path + ": the sessions sent could not be dropped (they go again, counted once)";
    return done;
}

ProcessLife SessionProcess(uint32_t processId, uint64_t processCreated) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    // ERROR_INVALID_PARAMETER is how OpenProcess reports an id that no process has; another error,
    // such as denied access, says nothing about its life.
    if (process == nullptr)
        return GetLastError() == ERROR_INVALID_PARAMETER ? ProcessLife::kGone : ProcessLife::kUnknown;
    FILETIME created, exited, kernel, user;
    DWORD code = 0;
    ProcessLife life = ProcessLife::kUnknown;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        // Joined into one number to compare with the recorded creation time: a difference means
        // the id now belongs to another process.
        const uint64_t time = static_cast<uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
        // A process that has ended but whose handle someone still holds is gone too.
        life = time != processCreated || (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE)
                   ? ProcessLife::kGone
                   : ProcessLife::kRunning;
    }
    CloseHandle(process);
    return life;
}

bool SystemRandom(void* bytes, size_t count) {
    // A null algorithm handle is allowed only with this flag; an NTSTATUS of zero or more is
    // success.
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(bytes), static_cast<ULONG>(count),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

}  // namespace zkexhand
