#pragma once

#include <windows.h>

#include "base/LineWriter.h"

namespace zkexhand {

// Report text into an open file handle: one WriteFile per piece, its result ignored,
// as a failed write during a crash must not stop the report.
class FileSink : public ReportSink {
  public:
    explicit FileSink(HANDLE file) : file_(file) {}
    void Write(const char* text, size_t length) override;
    // The same write; true when the file took every byte (false for a failure or a short write).
    bool Put(const char* text, size_t length);

  private:
    HANDLE file_;
};

}  // namespace zkexhand
