#include "base/TextEscape.h"

#include "base/ReportFormat.h"

namespace zkexhand {

namespace {

constexpr std::string_view kOpen = kCodePointEscapeOpen;

int UpperHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

size_t FormatCodePointEscape(uint32_t codePoint, char* out, size_t capacity) {
    size_t digits = 4;
    while (digits < 6 && (codePoint >> (4 * digits)) != 0) ++digits;
    const size_t length = kOpen.size() + digits + 1;
    if (codePoint > 0x10FFFF || length > capacity) return 0;
    for (size_t i = 0; i < kOpen.size(); ++i) out[i] = kOpen[i];
    for (size_t i = 0; i < digits; ++i) {
        out[kOpen.size() + i] = "0123456789ABCDEF"[(codePoint >> (4 * (digits - 1 - i))) & 0xF];
    }
    out[length - 1] = kCodePointEscapeClose;
    return length;
}

bool ReadCodePointEscape(std::string_view text, uint32_t* codePoint, size_t* length) {
    if (text.substr(0, kOpen.size()) != kOpen) return false;
    uint32_t value = 0;
    size_t at = kOpen.size();
    while (at < text.size() && at - kOpen.size() < 6 && UpperHexValue(text[at]) >= 0) {
        value = value * 16 + static_cast<uint32_t>(UpperHexValue(text[at]));
        ++at;
    }
    const size_t digits = at - kOpen.size();
    if (digits < 4 || at >= text.size() || text[at] != kCodePointEscapeClose || value > 0x10FFFF)
        return false;
    // Written with the fewest digits from four on: another spelling is not an escape.
    if (digits > 4 && (value >> (4 * (digits - 1))) == 0) return false;
    *codePoint = value;
    *length = at + 1;
    return true;
}

bool HasCodePointEscape(std::string_view text) {
    for (size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
        uint32_t codePoint = 0;
        size_t length = 0;
        if (ReadCodePointEscape(text.substr(at), &codePoint, &length)) return true;
    }
    return false;
}

}  // namespace zkexhand
