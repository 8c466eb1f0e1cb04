/*
 * Compresses and expands bytes in memory with zlib. One deflate routine writes either a gzip
 * member or a zlib stream, told apart only by the window bits, and a one-shot inflate reads the
 * zlib stream back. Gzip input that comes in pieces goes through an inflater object: feed it while
 * its status is kMore, then let Finish give the verdict when the input has ended.
 */
#include "collect/Gzip.h"

#include <zlib.h>

namespace zkexhand {

namespace {

// windowBits for zlib's own stream (15) and for a gzip member (15 + 16).
constexpr int kZlibWindow = 15;
constexpr int kGzipWindow = 15 + 16;

// Returns an empty string on failure, which no success gives: even empty input compresses to a
// header and a trailer.
std::string Deflate(std::string_view bytes, int windowBits) {
    z_stream stream = {};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::string();
    // deflateBound covers the worst case for this stream's settings, so the single Z_FINISH call
    // below needs no loop for more output.
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(result == Z_STREAM_END ? stream.total_out : 0);
    deflateEnd(&stream);
    return out;
}

}  // namespace

std::string GzipBytes(std::string_view bytes) {
    return Deflate(bytes, kGzipWindow);
}

std::string DeflateBytes(std::string_view bytes) {
    return Deflate(bytes, kZlibWindow);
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
    // Input cut short never reaches Z_STREAM_END, and bytes left after the end fail too; *bytes
    // may then hold what was expanded before.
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
    // A finished member takes no more bytes, but an empty feed after it still answers kDone.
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
        // output_ never grows past maxBytes_, so the subtraction cannot wrap. With a limit of
        // 100000, a first block of 65536 leaves 34464, and a second of 40000 is dropped whole.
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
    // Still kMore at the end means the gzip trailer never came.
    return status_ == kMore ? kInvalid : status_;
}

}  // namespace zkexhand
