#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zkexhand {

// Splits a log into its reports while its bytes stream in, holding at most one report (and
// one read block) at a time. A report starts at its separator: two CR LF, the line of 25 '='
// and CR LF; it runs to the next separator or the end of the log. A log whose line ends all
// became LF has the same separator with LF alone; the chunks then hold LF lines.

constexpr size_t kMaxReportSize = 16u << 20;  // a larger report is not held, only measured
constexpr size_t kLogProbeSize = 1u << 20;    // a log has a separator within its first MiB

struct LogChunk {
    uint64_t offset = 0;     // of its first byte in the log
    uint64_t size = 0;       // its length in bytes
    size_t firstLine = 1;    // the log's line number of its first byte
    bool report = false;     // starts at a separator; false for bytes before the first one
    bool tooLarge = false;   // over kMaxReportSize: bytes is empty
    std::string_view bytes;  // valid until the next call of Next
};

class LogScanner {
  public:
    // Fills buffer with up to size bytes of the log; 0 at its end (or on a read error).
    using Source = std::function<size_t(char* buffer, size_t size)>;
    explicit LogScanner(Source source) : source_(std::move(source)) {}

    // The next piece of the log in order; false at the end, and at once when the log has no
    // separator within its first kLogProbeSize bytes.
    bool Next(LogChunk* chunk);
    // Known after the first call of Next.
    bool IsLog() const { return isLog_; }

  private:
    bool Fill();  // appends one block; false at the end of the source
    bool Probe();
    size_t Find(size_t from) const;  // index of the next separator at or after from, or npos
    size_t SeparatorAt(size_t at) const;
    void Compact();

    Source source_;
    std::string buffer_;
    size_t head_ = 0;  // start of the current piece in buffer_
    uint64_t headOffset_ = 0;
    size_t line_ = 1;
    bool probed_ = false;
    bool isLog_ = false;
    bool atEnd_ = false;
};

}  // namespace zkexhand
