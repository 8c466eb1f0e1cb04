#include "handler/MovableLogWin.h"

#include "base/ReportFormat.h"
#include "handler/LogFileWin.h"

namespace zkexhand {

namespace {

// Below this room on the log's volume a report may not fit (the largest reports, of deep
// recursions with every thread listed, run to a few MiB), so the event waits for the text.
constexpr ULONGLONG kRoomForReport = 8ull << 20;

// Another process's report in the fallback is waited for briefly: the log's own lock has
// already had its wait, and the watchdog's budget is shared.
constexpr DWORD kFallbackLockMs = 2000;

// The copy of the log's text goes through this much stack at a time.
constexpr DWORD kCopyChunk = 4096;

ULONGLONG SizeOf(HANDLE file) {
    LARGE_INTEGER size;
    return GetFileSizeEx(file, &size) ? static_cast<ULONGLONG>(size.QuadPart) : 0;
}

// Whether the file's last byte (at size - 1) ends a line; true for an empty file.
bool EndsLine(HANDLE file, ULONGLONG size) {
    if (size == 0) return true;
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(size - 1);
    at.OffsetHigh = static_cast<DWORD>((size - 1) >> 32);
    char last = 0;
    DWORD got = 0;
    return !ReadFile(file, &last, 1, &got, &at) || got != 1 || last == '\n';
}

}  // namespace

MovableLog::MovableLog(HANDLE log, const char* logPath, bool movable)
    : log_(log), logSink_(log), path_(logPath), movable_(movable) {
    if (!movable_) return;
    start_ = SizeOf(log_);
    ULONGLONG room = 0;
    roomShort_ = LogRoom(log_, &room) && room < kRoomForReport;
}

void MovableLog::Write(const char* text, size_t length) {
    switch (state_) {
        case State::kInLog:
            if (logSink_.Put(text, length)) {
                taken_ += length;
            } else if (movable_) {
                state_ = MoveToFallback(text, length) ? State::kMoved : State::kStopped;
            }
            return;
        case State::kMoved: {
            FileSink fallback(fallback_);
            if (fallback.Put(text, length)) return;
            // The fallback filled up too: its part is taken out again, the log keeps what it took.
            SetLogEnd(fallbackPath_, fallbackStart_);
            DropFallback();
            state_ = State::kStopped;
            return;
        }
        case State::kStopped:
            return;
    }
}

// The closing line is the report's last write wherever the text ends up, so that a reader
// can tell a report whose writer died from a whole one; once only, since both the report and
// the watchdog's cut may come here.
void MovableLog::Finish() {
    if (ended_) return;
    ended_ = true;
    if (state_ == State::kMoved || (state_ == State::kInLog && !IsLogInPlace(path_))) WriteFallbackNote();
    Write(kReportEndLine, sizeof(kReportEndLine) - 1);
    Write("\r\n", 2);
    if (state_ != State::kMoved) return;
    SetLogEnd(path_, start_);
    DropFallback();
    path_ = fallbackPath_;
    state_ = State::kStopped;
}

void MovableLog::WriteFallbackNote() {
    const char* meant = MeantLogPath();
    Write(kFallbackOpening.text, sizeof(kFallbackOpening.text) - 1);
    Write(kFallbackPrefix, sizeof(kFallbackPrefix) - 1);
    Write(meant, static_cast<size_t>(lstrlenA(meant)));
    Write("\r\n", 2);
}

bool MovableLog::MoveToFallback(const char* text, size_t length) {
    fallback_ = OpenFallbackForAppend(&fallbackPath_);
    if (fallback_ == INVALID_HANDLE_VALUE) return false;
    if (!LockLog(fallback_, kFallbackLockMs)) {
        CloseHandle(fallback_);
        fallback_ = INVALID_HANDLE_VALUE;
        return false;
    }
    fallbackStart_ = SizeOf(fallback_);
    FileSink fallback(fallback_);
    if (CopyLogTextTo(fallback) && fallback.Put(text, length)) return true;
    SetLogEnd(fallbackPath_, fallbackStart_);
    DropFallback();
    return false;
}

// The report's text that the log took, read back from the log: bounded by taken_.
bool MovableLog::CopyLogTextTo(FileSink& to) {
    char chunk[kCopyChunk];
    for (ULONGLONG done = 0; done < taken_;) {
        const ULONGLONG left = taken_ - done;
        const DWORD want = left < kCopyChunk ? static_cast<DWORD>(left) : kCopyChunk;
        OVERLAPPED at = {};
        const ULONGLONG offset = start_ + done;
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!ReadFile(log_, chunk, want, &got, &at) || got != want) return false;
        if (!to.Put(chunk, got)) return false;
        done += got;
    }
    return true;
}

void MovableLog::DropFallback() {
    UnlockLog(fallback_);
    CloseHandle(fallback_);
    fallback_ = INVALID_HANDLE_VALUE;
}

// The file, not taken_, says what the report wrote: a thread killed inside a write may have
// put some or all of its bytes there without counting them, and the last may end inside a
// line, which the closing line must not join. Only a locked file's growth is the report's own.
void MovableLog::CloseCut(const char* line) {
    const bool moved = state_ == State::kMoved;
    const bool sized = moved || (state_ == State::kInLog && movable_);
    HANDLE file = moved ? fallback_ : log_;
    const ULONGLONG first = moved ? fallbackStart_ : start_;
    const ULONGLONG end = sized ? SizeOf(file) : 0;
    const bool begun = state_ == State::kStopped || taken_ > 0 || end > first;
    if (!begun) return;
    if (state_ != State::kStopped && !EndsLine(file, sized ? end : SizeOf(file))) Write("\r\n", 2);
    Write(line, static_cast<size_t>(lstrlenA(line)));
    Write("\r\n", 2);
    Finish();
}

}  // namespace zkexhand
