#include "triage/Gzip.h"

#include <zlib.h>

namespace zkexhand {

namespace {

// windowBits for zlib's own stream (15) and for a gzip member (15 + 16).
constexpr int kZlibWindow = 15;
constexpr int kGzipWindow = 15 + 16;

// One stream of a level and format, reset for each text.
class Deflater {
  public:
    Deflater(int level, int windowBits) {
        ready_ = deflateInit2(&stream_, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (ready_) deflateEnd(&stream_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // The compressed bytes; empty when zlib fails.
    std::string Compress(std::string_view bytes) {
        if (!ready_ || deflateReset(&stream_) != Z_OK) return std::string();
        std::string out(deflateBound(&stream_, static_cast<uLong>(bytes.size())), '\0');
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        stream_.avail_in = static_cast<uInt>(bytes.size());
        stream_.next_out = reinterpret_cast<Bytef*>(&out[0]);
        stream_.avail_out = static_cast<uInt>(out.size());
        const int result = deflate(&stream_, Z_FINISH);
        out.resize(result == Z_STREAM_END ? stream_.total_out : 0);
        return out;
    }

  private:
    z_stream stream_ = {};
    bool ready_ = false;
};

}  // namespace

std::string GzipBytes(std::string_view bytes) {
    return Deflater(Z_DEFAULT_COMPRESSION, kGzipWindow).Compress(bytes);
}

std::string DeflateBytes(std::string_view bytes) {
    // The fastest level: the server deflates every report it takes, and at zlib's default
    // level that was half of its processor time (0.47 ms for a report of 27 KB against
    // 0.19 ms), for a text 17% smaller. One stream a thread: zlib's state (256 KB here),
    // allocated and freed for each report, had the allocator hand it back to the kernel and
    // fault it in again, a sixth of the server's processor time.
    thread_local Deflater deflater(Z_BEST_SPEED, kZlibWindow);
    return deflater.Compress(bytes);
}

bool InflateBytes(std::string_view compressed, std::string* bytes) {
    z_stream stream = {};
    if (inflateInit2(&stream, kZlibWindow) != Z_OK) return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    bytes->clear();
    char block[1 << 16];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(block);
        stream.avail_out = sizeof(block);
        result = inflate(&stream, Z_NO_FLUSH);
        bytes->append(block, sizeof(block) - stream.avail_out);
        if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END && stream.avail_in == 0;
}

struct GzipInflater::State {
    z_stream stream = {};
    bool ready = false;
};

GzipInflater::GzipInflater(size_t maxBytes) : state_(new State), maxBytes_(maxBytes) {
    state_->ready = inflateInit2(&state_->stream, kGzipWindow) == Z_OK;
    if (!state_->ready) status_ = kInvalid;
}

GzipInflater::~GzipInflater() {
    if (state_->ready) inflateEnd(&state_->stream);
    delete state_;
}

GzipInflater::Status GzipInflater::Feed(std::string_view bytes) {
    if (status_ == kDone && !bytes.empty()) status_ = kInvalid;
    if (status_ != kMore) return status_;
    z_stream& stream = state_->stream;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    char block[1 << 16];
    // Output left inside zlib when a block filled up is fetched before more input is asked for.
    while (status_ == kMore) {
        stream.next_out = reinterpret_cast<Bytef*>(block);
        stream.avail_out = sizeof(block);
        const int result = inflate(&stream, Z_NO_FLUSH);
        const size_t produced = sizeof(block) - stream.avail_out;
        if (produced > maxBytes_ - output_.size()) {
            status_ = kTooLarge;
            break;
        }
        output_.append(block, produced);
        if (result == Z_STREAM_END)
            status_ = stream.avail_in == 0 ? kDone : kInvalid;
        else if (result == Z_BUF_ERROR && stream.avail_in == 0)
            break;
        else if (result != Z_OK)
            status_ = kInvalid;
        else if (stream.avail_in == 0 && stream.avail_out != 0)
            break;
    }
    return status_;
}

GzipInflater::Status GzipInflater::Finish() const {
    return status_ == kMore ? kInvalid : status_;
}

}  // namespace zkexhand
