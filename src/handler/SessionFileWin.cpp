#include "handler/SessionFileWin.h"

#include <windows.h>

#include <string>

#include "base/FaultInjection.h"
#include "base/PathCapacity.h"
#include "base/SessionFile.h"
#include "handler/LogFileWin.h"
#include "image/ReadModuleVersion.h"

namespace zkexhand {

namespace {

HANDLE volatile File = INVALID_HANDLE_VALUE;
SessionRecord Current;
volatile LONG Finished = 0;  // 1 once the crash or end mark is written
volatile LONG Hung = 0;
// Marks under way: the watchdog's hung mark can come while a removal ends the session, and the
// handle must not be closed (and its value reused by another open) under its write.
volatile LONG Marking = 0;
// How long the end waits for a mark under way before it leaves the handle open instead.
constexpr DWORD kMarkingWaitMs = 1000;
// Sessions this process has begun: the next one's number.
LONG Sequence = 0;

// The unix epoch in FILETIME units.
constexpr ULONGLONG kUnixEpoch = 116444736000000000ull;

uint64_t UnixNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG ticks = static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
    return ticks > kUnixEpoch ? (ticks - kUnixEpoch) / 10000000ull : 0;
}

// The host's file name as UTF-8, cut at a character's start to the record's field.
void LearnModule(const WCHAR* host, DWORD length, char (&module)[kSessionModuleBytes]) {
    DWORD name = length;
    while (name > 0 && host[name - 1] != L'\\' && host[name - 1] != L'/') --name;
    char utf8[kPathCapacity * 3];
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, host + name, static_cast<int>(length - name), utf8,
                                          sizeof(utf8), nullptr, nullptr);
    size_t keep = bytes > 0 ? static_cast<size_t>(bytes) : 0;
    if (keep > kSessionModuleBytes) {
        keep = kSessionModuleBytes;
        while (keep > 0 && (static_cast<unsigned char>(utf8[keep]) & 0xC0) == 0x80) --keep;
    }
    for (size_t i = 0; i < kSessionModuleBytes; ++i) module[i] = i < keep ? utf8[i] : '\0';
}

void LearnVersion(uint16_t (&version)[4]) {
    VersionRecord* record = nullptr;
    if (!ReadLoadedModuleVersion(GetModuleHandleW(nullptr), &record)) return;
    if (record->HasFixedInfo()) {
        const PeFixedFileInfo& info = record->FixedInfo();
        version[0] = static_cast<uint16_t>(info.dwFileVersionMS >> 16);
        version[1] = static_cast<uint16_t>(info.dwFileVersionMS);
        version[2] = static_cast<uint16_t>(info.dwFileVersionLS >> 16);
        version[3] = static_cast<uint16_t>(info.dwFileVersionLS);
    }
    ReleaseVersionRecord(record);
}

// The session file's full path: the host's folder and the log's file name with ".ZKS".
bool SessionPath(const char* logPath, const WCHAR* host, DWORD length, std::wstring* path) {
    const std::string file = SessionFilePathFor(logPath);
    const size_t separator = file.find_last_of("\\/");
    if (separator == std::string::npos) return false;
    WCHAR name[kPathCapacity];
    if (MultiByteToWideChar(CP_ACP, 0, file.c_str() + separator + 1, -1, name, kPathCapacity) <= 0)
        return false;
    DWORD folder = length;
    while (folder > 0 && host[folder - 1] != L'\\') --folder;
    if (folder == 0) return false;
    *path = std::wstring(host, folder) + name;
    return true;
}

// A file over the bound is cut to half of it, its oldest sessions dropped, under the writers'
// lock. Only at installation: it reads the file whole.
void CompactIfLarge(const std::wstring& path, HANDLE append) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(append, &size) || static_cast<ULONGLONG>(size.QuadPart) <= kSessionFileBound) return;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    if (LockLog(file, kSessionLockMs)) {
        // Far more than any file this code lets grow: past it the file is no session file.
        constexpr DWORD kMaxRead = 1u << 20;
        std::string bytes;
        DWORD got = 0;
        if (GetFileSizeEx(file, &size) && static_cast<ULONGLONG>(size.QuadPart) <= kMaxRead) {
            bytes.resize(static_cast<size_t>(size.QuadPart));
            if (!ReadFile(file, &bytes[0], static_cast<DWORD>(bytes.size()), &got, nullptr)) got = 0;
            bytes.resize(got);
        }
        const std::string kept = CompactSessionFile(bytes, {}, kSessionFileBound / 2);
        DWORD written = 0;
        LARGE_INTEGER start = {};
        if (SetFilePointerEx(file, start, nullptr, FILE_BEGIN) &&
            (kept.empty() ||
             WriteFile(file, kept.data(), static_cast<DWORD>(kept.size()), &written, nullptr)))
            SetEndOfFile(file);
        UnlockLog(file);
    }
    CloseHandle(file);
}

void Write(HANDLE file, SessionMark mark) {
    SessionRecord record = Current;
    record.mark = mark;
    record.at = mark == SessionMark::kStarted ? record.started : UnixNow();
    uint8_t bytes[kSessionRecordBytes];
    EncodeSessionRecord(record, bytes);
    const bool locked = LockLog(file, kSessionLockMs);
    DWORD written = 0;
    WriteFile(file, bytes, sizeof(bytes), &written, nullptr);
    if (locked) UnlockLog(file);
}

}  // namespace

void BeginSession(const char* logPath) {
    if (File != INVALID_HANDLE_VALUE || logPath == nullptr || logPath[0] == '\0') return;
    WCHAR host[kPathCapacity];
    const DWORD length = GetModuleFileNameW(nullptr, host, kPathCapacity);
    std::wstring path;
    if (length == 0 || length >= kPathCapacity || !SessionPath(logPath, host, length, &path)) return;
    // Append access without FILE_WRITE_DATA: every write goes to the end. LockFileEx needs
    // read or write data access, hence FILE_READ_DATA.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    CompactIfLarge(path, file);
    Current = SessionRecord{};
    Current.processId = GetCurrentProcessId();
    Current.sequence = static_cast<uint32_t>(Sequence++);
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        Current.processCreated = static_cast<uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
    Current.started = UnixNow();
    LearnModule(host, length, Current.module);
    LearnVersion(Current.version);
    Finished = 0;
    Hung = 0;
    Write(file, SessionMark::kStarted);
    InterlockedExchangePointer(const_cast<void**>(reinterpret_cast<void* volatile*>(&File)), file);
    if (ZKE_INJECTED_SETTING("mark-hung")) MarkSession(SessionMark::kHung);
}

void MarkSession(SessionMark mark) {
    InterlockedIncrement(&Marking);
    HANDLE file = File;
    volatile LONG* once = mark == SessionMark::kHung ? &Hung : &Finished;
    if (file != INVALID_HANDLE_VALUE && mark != SessionMark::kStarted && InterlockedExchange(once, 1) == 0)
        Write(file, mark);
    InterlockedDecrement(&Marking);
}

void EndSession() {
    MarkSession(SessionMark::kEnded);
    HANDLE file = InterlockedExchangePointer(const_cast<void**>(reinterpret_cast<void* volatile*>(&File)),
                                             INVALID_HANDLE_VALUE);
    if (file == INVALID_HANDLE_VALUE) return;
    for (const DWORD start = GetTickCount(); InterlockedCompareExchange(&Marking, 0, 0) != 0;) {
        if (GetTickCount() - start >= kMarkingWaitMs)
            return;  // a handle left open, not one closed under a write
        Sleep(1);
    }
    CloseHandle(file);
}

}  // namespace zkexhand
