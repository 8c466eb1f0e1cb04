#pragma once

#include <cstddef>

namespace zkexhand {

// Where report text goes: the log file in the DLL, a buffer in tests.
class ReportSink {
  public:
    virtual ~ReportSink() = default;
    // Writes exactly length bytes; a failure is the sink's own business and is not reported.
    virtual void Write(const char* text, size_t length) = 0;
};

// Formats one piece of report text into a fixed buffer and hands exactly the formatted
// length to the sink in one write. No piece is ever longer than the buffer, whatever the input.
class LineWriter {
  public:
    static constexpr size_t kCapacity = 1024;  // holds the longest line, the summary (838 characters)

    explicit LineWriter(ReportSink& sink) : sink_(sink) {}
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Write(const char* text, size_t length) { sink_.Write(text, length); }
    void Write(const char* text);
    ReportSink& Sink() { return sink_; }

  private:
    ReportSink& sink_;
    char buffer_[kCapacity];
};

}  // namespace zkexhand
