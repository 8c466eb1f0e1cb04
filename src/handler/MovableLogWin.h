#pragma once

#include <windows.h>

#include "base/FaultInjection.h"
#include "base/FileSinkWin.h"
#include "handler/LogFileWin.h"
#include "report/ReportPlace.h"

namespace zkexhand {

// The report's place at the crash: the log in the host's folder, locked, positioned at its
// end. When the log refuses a piece or takes it short (a full disk, a quota), the report
// moves to the fallback log whole: what the log took of it is copied there, the rest follows
// there, and at the end the log is set back to the report's first byte, so that it stays a
// list of whole reports and no earlier byte changes. When the fallback cannot take it either,
// what the log took stays and nothing more is written.
//
// A report that ends in the fallback log, moved there or opened there at once, ends in the
// section that names the log it was meant for.
//
// A log that is not locked (another writer may append meanwhile) or that is the fallback
// already keeps today's behaviour: every piece is written to it and a failure is ignored.
class MovableLog final : public ReportPlace {
  public:
    MovableLog(HANDLE log, const char* logPath, bool movable);
    MovableLog(const MovableLog&) = delete;
    MovableLog& operator=(const MovableLog&) = delete;

    void Write(const char* text, size_t length) override;
    const char* Path() const override { return path_; }
    bool EventWaitsForText() const override { return roomShort_; }
    void Finish() override;
    // Ends a report whose thread can no longer write it with the line that says why, from
    // another thread; nothing when none of the report reached the file, since the line would
    // then end the report before it.
    void CloseCut(const char* line);

  private:
    enum class State { kInLog, kMoved, kStopped };

    void WriteFallbackNote();
    bool MoveToFallback(const char* text, size_t length);
    bool CopyLogTextTo(FileSink& to);
    void DropFallback();

    HANDLE log_;
    FileSink logSink_;
    const char* path_;
    bool movable_;
    bool roomShort_ = false;
    State state_ = State::kInLog;
    bool ended_ = false;   // Finish has run
    ULONGLONG start_ = 0;  // the report's first byte in the log
    ULONGLONG taken_ = 0;  // bytes of the report the log took whole
    HANDLE fallback_ = INVALID_HANDLE_VALUE;
    const char* fallbackPath_ = "";
    ULONGLONG fallbackStart_ = 0;
};

// Appends one report to the log: opens it, takes its lock and hands write the place, then lets
// both go. After the lock's bound the report is written all the same: a lost report is worse
// than a mixed one. Nothing when the log cannot be opened.
template <typename Write>
void AppendReportToLog(Write write) {
    const char* logPath = "";
    HANDLE log = OpenLogForAppend(&logPath);
    if (log == INVALID_HANDLE_VALUE) return;
    const bool locked = LockLog(log);
    ZKE_INJECTION_POINT("locked");
    // Unlocked, setting the log's end back could cut another process's report.
    MovableLog place(log, logPath, locked && IsLogInPlace(logPath));
    write(place);
    if (locked) UnlockLog(log);
    CloseHandle(log);
}

}  // namespace zkexhand
