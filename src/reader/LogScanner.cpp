#include "reader/LogScanner.h"

#include <algorithm>
#include <cstring>

#include "base/ReportFormat.h"

namespace zkexhand {

namespace {

constexpr std::string_view kSeparator = kReportSeparator.text;
constexpr size_t kSeparatorSize = kSeparator.size();
constexpr std::string_view kEquals = kSeparatorLine;
constexpr size_t kLfSeparatorSize = 2 + kEquals.size() + 1;
constexpr size_t kBlockSize = 1u << 20;

size_t CountLines(std::string_view bytes) {
    return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

}  // namespace

bool LogScanner::Fill() {
    if (atEnd_) return false;
    // The most the buffer holds: a piece of kMaxReportSize, the block read past it and what
    // was handed out before the next compaction. Reserved once, so growth never doubles it;
    // pages that are never written cost nothing.
    if (buffer_.capacity() < kMaxReportSize) buffer_.reserve(kMaxReportSize + 3 * kBlockSize);
    const size_t old = buffer_.size();
    buffer_.resize(old + kBlockSize);
    const size_t got = source_(&buffer_[old], kBlockSize);
    buffer_.resize(old + got);
    if (got == 0) atEnd_ = true;
    return got != 0;
}

// The separator at at, in either line end: CR LF as written, or LF alone in a log whose line
// ends were changed on the way (mail, a paste). Its length, or 0.
size_t LogScanner::SeparatorAt(size_t at) const {
    const std::string_view all(buffer_);
    if (all.compare(at, kSeparatorSize, kSeparator) == 0) return kSeparatorSize;
    if (all.compare(at, 2, "\n\n") == 0 && all.compare(at + 2, kEquals.size(), kEquals) == 0 &&
        all.compare(at + 2 + kEquals.size(), 1, "\n") == 0)
        return kLfSeparatorSize;
    return 0;
}

// Searches for the line of '=' (rare in a log, unlike a line end) and checks what stands
// around it.
size_t LogScanner::Find(size_t from) const {
    const std::string_view all(buffer_);
    for (size_t at = from + 2; at < all.size(); ++at) {
        at = all.find(kEquals, at);
        if (at == std::string_view::npos) return at;
        if (at >= from + 4 && SeparatorAt(at - 4) == kSeparatorSize) return at - 4;
        if (SeparatorAt(at - 2) == kLfSeparatorSize && (at < 3 || all[at - 3] != '\r')) return at - 2;
    }
    return std::string_view::npos;
}

void LogScanner::Compact() {
    // Drops what was handed out; done only when that is most of the buffer, so each byte is
    // moved a bounded number of times.
    if (head_ > buffer_.size() / 2 || head_ > kBlockSize) {
        buffer_.erase(0, head_);
        head_ = 0;
    }
}

bool LogScanner::Probe() {
    probed_ = true;
    while (buffer_.size() < kLogProbeSize + kSeparatorSize && Fill()) {
    }
    const size_t first = Find(0);
    isLog_ = first != std::string_view::npos && first + SeparatorAt(first) <= kLogProbeSize;
    return isLog_;
}

bool LogScanner::Next(LogChunk* chunk) {
    if (!probed_ && !Probe()) return false;
    Compact();
    if (head_ >= buffer_.size() && !Fill()) return false;
    *chunk = LogChunk{};
    chunk->offset = headOffset_;
    chunk->firstLine = line_;
    chunk->report = SeparatorAt(head_) != 0;
    // The separator of this piece is its own start, so the search for the next one begins
    // one byte on.
    size_t from = head_ + (chunk->report ? 1 : 0);
    size_t end = Find(from);
    uint64_t dropped = 0;  // bytes of an over-large piece already let go
    while (end == std::string_view::npos) {
        const size_t held = buffer_.size() - head_;
        if (held > kMaxReportSize) {
            // Too large to keep: count its lines and let it go, except for a tail that may
            // hold the start of the next separator.
            const size_t keep = kSeparatorSize - 1;
            const size_t drop = held - keep;
            line_ += CountLines(std::string_view(buffer_).substr(head_, drop));
            dropped += drop;
            chunk->tooLarge = true;
            buffer_.erase(0, head_ + drop);
            head_ = 0;
        }
        from = std::max(head_ + (chunk->report && dropped == 0 ? 1 : 0),
                        buffer_.size() < kSeparatorSize ? 0 : buffer_.size() - kSeparatorSize + 1);
        if (!Fill()) {
            end = buffer_.size();
            break;
        }
        end = Find(from);
    }
    const std::string_view piece = std::string_view(buffer_).substr(head_, end - head_);
    line_ += CountLines(piece);
    chunk->size = dropped + piece.size();
    if (!chunk->tooLarge && piece.size() > kMaxReportSize) chunk->tooLarge = true;
    if (!chunk->tooLarge) chunk->bytes = piece;
    headOffset_ += chunk->size;
    head_ = end;  // the piece stays in the buffer until the next call
    return true;
}

}  // namespace zkexhand
