#include "handler/LogFileWin.h"

#include <winternl.h>

#include "base/BindExportWin.h"
#include "base/PathCapacity.h"
#include "base/PathSeparator.h"
#include "base/ReportFormat.h"
#include "base/WideTextWin.h"

namespace zkexhand {

namespace {
constexpr DWORD kLockPollMs = 10;

using NtCreateFileFn = LONG NTAPI(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                  ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
NtCreateFileFn* BoundNtCreateFile = nullptr;

using NtQueryVolumeInformationFileFn = LONG NTAPI(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                                  FS_INFORMATION_CLASS);
NtQueryVolumeInformationFileFn* BoundNtQueryVolumeInformationFile = nullptr;

constexpr WCHAR kFallbackFolder[] = L"CrashDumps";
constexpr LONG kStatusSharingViolation = static_cast<LONG>(0xC0000043);
constexpr DWORD kShareWaitMs = 5000;
constexpr DWORD kShareRetryMs = 10;
constexpr char kFallbackText[] = "\\CrashDumps\\";

// A place for the log: an open folder and the file's name inside it (or the name of the
// folder to make inside it, then the file's), and the path's ANSI text.
struct LogPlace {
    // Null means that this place cannot be used; OpenRelative then refuses it.
    HANDLE folder = nullptr;
    WCHAR name[kPathCapacity] = {};
    char text[kPathCapacity] = {};
};
LogPlace InPlaceLog;
LogPlace FallbackLog;  // folder: %LOCALAPPDATA%, its CrashDumps made at the crash when missing
// The log in the host's folder, also when that folder could not be opened at installation.
char MeantLog[kPathCapacity] = {};

// Resetting the whole struct also empties the name and the text, so a second call finds no handle
// to close.
void Close(LogPlace& place) {
    if (place.folder != nullptr) CloseHandle(place.folder);
    place = LogPlace{};
}

HANDLE OpenFolder(const WCHAR* path) {
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. The handle stays open as
    // long as the handler is installed, so it shares delete access too and does not keep others
    // from renaming the folder.
    HANDLE folder = CreateFileW(path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Turns the failure value into null, the one mark for a missing folder that the rest of the
    // code tests.
    return folder != INVALID_HANDLE_VALUE ? folder : nullptr;
}

size_t WideLength(const WCHAR* text) {
    size_t length = 0;
    while (length < kPathCapacity && text[length] != 0) ++length;
    return length;
}

// The log's file name (the text after the last separator of its path) as wide text; false
// when there is none.
bool WideLogName(const char* logPath, WCHAR (&name)[kPathCapacity]) {
    const char* separator = FindLastSeparator(logPath);
    if (separator == nullptr || separator[1] == '\0') return false;
    return MultiByteToWideChar(CP_ACP, 0, separator + 1, -1, name, kPathCapacity) > 0;
}

// Refuses an empty or overlong text instead of cutting it, and leaves out untouched then.
bool CopyText(const char* text, char (&out)[kPathCapacity]) {
    const int length = lstrlenA(text);
    if (length <= 0 || static_cast<size_t>(length) >= kPathCapacity) return false;
    lstrcpynA(out, text, kPathCapacity);
    return true;
}

// The host executable's folder, up to and including its last backslash (the rule the log
// path follows), opened.
HANDLE OpenHostFolder() {
    WCHAR host[kPathCapacity];
    const DWORD length = GetModuleFileNameW(nullptr, host, kPathCapacity);
    // A return of the full capacity means the path was cut short, and its last backslash could
    // then name the wrong folder.
    if (length == 0 || length >= kPathCapacity) return nullptr;
    DWORD separator = length;
    while (separator > 0 && host[separator - 1] != L'\\') --separator;
    if (separator == 0) return nullptr;
    host[separator] = 0;
    return OpenFolder(host);
}

void PrepareFallback(const char* fileName, const WCHAR (&name)[kPathCapacity]) {
    WCHAR base[kPathCapacity];
    const DWORD wideLength = GetEnvironmentVariableW(L"LOCALAPPDATA", base, kPathCapacity);
    if (wideLength == 0 || wideLength >= kPathCapacity) return;
    char text[kPathCapacity];
    const size_t textLength = WideToReportText(base, wideLength, text, sizeof(text));
    if (textLength == 0 ||
        textLength + sizeof(kFallbackText) - 1 + static_cast<size_t>(lstrlenA(fileName)) >= kPathCapacity)
        return;
    lstrcatA(text, kFallbackText);
    lstrcatA(text, fileName);
    FallbackLog.folder = OpenFolder(base);
    if (FallbackLog.folder == nullptr) return;
    for (size_t i = 0; i < kPathCapacity; ++i) FallbackLog.name[i] = name[i];
    CopyText(text, FallbackLog.text);
}

// Opens name relative to folder: the log for append (with extraAccess), or (directory) a
// folder, made when missing. *status (when given): what the system said.
HANDLE OpenRelative(HANDLE folder, const WCHAR* name, bool directory, ACCESS_MASK extraAccess = 0,
                    LONG* status = nullptr) {
    if (status != nullptr) *status = -1;
    if (BoundNtCreateFile == nullptr || folder == nullptr) return INVALID_HANDLE_VALUE;
    UNICODE_STRING objectName;
    objectName.Buffer = const_cast<WCHAR*>(name);
    objectName.Length = static_cast<USHORT>(WideLength(name) * sizeof(WCHAR));
    objectName.MaximumLength = objectName.Length;
    OBJECT_ATTRIBUTES attributes = {};
    attributes.Length = sizeof(attributes);
    attributes.RootDirectory = folder;
    attributes.ObjectName = &objectName;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK io = {};
    HANDLE opened = nullptr;
    // Append access without FILE_WRITE_DATA: every write goes to the end. LockFileEx needs
    // read or write data access on the handle, hence FILE_READ_DATA.
    const ACCESS_MASK access =
        directory ? FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | SYNCHRONIZE
                  : FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE | extraAccess;
    const ULONG options =
        FILE_SYNCHRONOUS_IO_NONALERT | (directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE);
    const LONG result =
        BoundNtCreateFile(&opened, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF, options, nullptr, 0);
    if (status != nullptr) *status = result;
    return result >= 0 && opened != nullptr ? opened : INVALID_HANDLE_VALUE;
}

// The fallback log in %LOCALAPPDATA%\CrashDumps\ (the folder made when missing).
HANDLE OpenFallback(ACCESS_MASK extraAccess) {
    HANDLE dumps = OpenRelative(FallbackLog.folder, kFallbackFolder, true);
    if (dumps == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    HANDLE log = OpenRelative(dumps, FallbackLog.name, false, extraAccess);
    // The log's handle stands on its own once opened, so the folder's is needed no longer.
    CloseHandle(dumps);
    return log;
}

OVERLAPPED LockRange() {
    OVERLAPPED range = {};
    range.Offset = static_cast<DWORD>(kLogLockOffset);
    range.OffsetHigh = static_cast<DWORD>(kLogLockOffset >> 32);
    return range;
}
}  // namespace

void PrepareLogFile(const char* logPath) {
    ForgetLogFile();
    if (BoundNtCreateFile == nullptr) {
        const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        BoundNtCreateFile = BindExport<NtCreateFileFn>(ntdll, "NtCreateFile");
        BoundNtQueryVolumeInformationFile =
            BindExport<NtQueryVolumeInformationFileFn>(ntdll, "NtQueryVolumeInformationFile");
    }
    WCHAR name[kPathCapacity];
    if (logPath == nullptr || logPath[0] == '\0' || !WideLogName(logPath, name)) return;
    CopyText(logPath, MeantLog);
    InPlaceLog.folder = OpenHostFolder();
    if (InPlaceLog.folder != nullptr) {
        for (size_t i = 0; i < kPathCapacity; ++i) InPlaceLog.name[i] = name[i];
        CopyText(logPath, InPlaceLog.text);
    }
    PrepareFallback(FindLastSeparator(logPath) + 1, name);
}

void ForgetLogFile() {
    MeantLog[0] = '\0';
    Close(InPlaceLog);
    Close(FallbackLog);
}

HANDLE OpenLogForAppend(const char** usedPath) {
    *usedPath = "";
    // Another program may hold the log open without sharing for a moment (an indexer, a virus
    // scanner; under Wine another crashing process's IMAGEHLP, which opens every file of its
    // folder looking for a PDB): that is waited out, bounded, before the fallback is taken.
    LONG status = 0;
    HANDLE log = OpenRelative(InPlaceLog.folder, InPlaceLog.name, false, 0, &status);
    for (const DWORD start = GetTickCount(); log == INVALID_HANDLE_VALUE &&
                                             status == kStatusSharingViolation &&
                                             GetTickCount() - start < kShareWaitMs;) {
        Sleep(kShareRetryMs);
        log = OpenRelative(InPlaceLog.folder, InPlaceLog.name, false, 0, &status);
    }
    if (log != INVALID_HANDLE_VALUE) {
        *usedPath = InPlaceLog.text;
        return log;
    }
    return OpenFallbackForAppend(usedPath);
}

HANDLE OpenFallbackForAppend(const char** usedPath) {
    HANDLE log = OpenFallback(0);
    if (log != INVALID_HANDLE_VALUE) *usedPath = FallbackLog.text;
    return log;
}

const char* MeantLogPath() {
    return MeantLog;
}

bool IsLogInPlace(const char* usedPath) {
    // Compares addresses, not characters. The second test rejects a place whose text was never
    // filled or has been cleared.
    return usedPath == InPlaceLog.text && usedPath[0] != '\0';
}

bool SetLogEnd(const char* usedPath, ULONGLONG end) {
    HANDLE file = INVALID_HANDLE_VALUE;
    if (usedPath == InPlaceLog.text)
        file = OpenRelative(InPlaceLog.folder, InPlaceLog.name, false, FILE_WRITE_DATA);
    // Write access to the data is asked for only here, since changing the file's end needs it; the
    // handle for the report keeps to appending.
    if (usedPath == FallbackLog.text) file = OpenFallback(FILE_WRITE_DATA);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(end);
    // SetEndOfFile cuts at the current file position, so the position must be set first.
    const bool set = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    CloseHandle(file);
    return set;
}

bool LogRoom(HANDLE log, ULONGLONG* room) {
    if (BoundNtQueryVolumeInformationFile == nullptr) return false;
    FILE_FS_SIZE_INFORMATION size = {};
    IO_STATUS_BLOCK status = {};
    if (BoundNtQueryVolumeInformationFile(log, &status, &size, sizeof(size), FileFsSizeInformation) < 0)
        return false;
    // AvailableAllocationUnits is what this caller may still use, a quota counted.
    *room = static_cast<ULONGLONG>(size.AvailableAllocationUnits.QuadPart) * size.SectorsPerAllocationUnit *
            size.BytesPerSector;
    return true;
}

// Tries at least once, even with a timeout of 0. Every failure is retried until the bound, not
// only a lock held by someone else.
bool LockLog(HANDLE log, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        OVERLAPPED range = LockRange();
        if (LockFileEx(log, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range))
            return true;
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // it gives 32 ms.
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(kLockPollMs);
    }
}

void UnlockLog(HANDLE log) {
    OVERLAPPED range = LockRange();
    UnlockFileEx(log, 0, 1, 0, &range);
}

}  // namespace zkexhand
