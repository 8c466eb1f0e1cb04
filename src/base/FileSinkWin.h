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

  private:
    HANDLE file_;
};

}  // namespace zkexhand
