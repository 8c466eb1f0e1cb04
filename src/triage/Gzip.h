#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zkexhand {

// zlib's two formats as the collector uses them: a gzip member for a request body, and zlib's
// own stream for what the store keeps.

std::string GzipBytes(std::string_view bytes);

// Compresses for storage (zlib stream) and back; Inflate is false for bytes that are not one.
std::string DeflateBytes(std::string_view bytes);
bool InflateBytes(std::string_view compressed, std::string* bytes);

// Inflates a gzip body as its bytes arrive, refusing more than maxBytes of output: a small
// bomb is stopped after maxBytes, not after it has filled memory.
class GzipInflater {
  public:
    enum Status { kMore, kDone, kTooLarge, kInvalid };
    explicit GzipInflater(size_t maxBytes);
    ~GzipInflater();
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;

    // Feeds the next bytes of the body; bytes after the end of the member are invalid.
    Status Feed(std::string_view bytes);
    // kDone once the whole member was read, else kInvalid (it ended early) or the error seen.
    Status Finish() const;
    const std::string& Output() const { return output_; }

  private:
    struct State;
    State* state_;
    size_t maxBytes_;
    std::string output_;
    Status status_ = kMore;
};

}  // namespace zkexhand
