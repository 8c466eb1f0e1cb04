#include "base/WideTextWin.h"

#include "base/ReportFormat.h"
#include "base/TextEscape.h"

namespace zkexhand {

namespace {

// A code page that holds every character (UTF-8 as the ANSI code page) takes no default
// character to report a loss: asked for one, the conversion fails.
bool CodePageHoldsAll() {
    const UINT codePage = GetACP();
    return codePage == CP_UTF8 || codePage == CP_UTF7;
}

// The ANSI bytes of units (one character: one unit or a surrogate pair) into out; 0 when the
// code page holds no exact form of it (a best fit, such as 'A' for U+0100, is a loss too).
int ExactAnsi(const WCHAR* units, int count, char* out, int capacity) {
    if (CodePageHoldsAll())
        return WideCharToMultiByte(CP_ACP, 0, units, count, out, capacity, nullptr, nullptr);
    BOOL lossy = FALSE;
    const int length =
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, units, count, out, capacity, nullptr, &lossy);
    return lossy ? 0 : length;
}

bool StartsEscapeOpening(const WCHAR* wide, size_t at, size_t length) {
    constexpr size_t kOpenLength = sizeof(kCodePointEscapeOpen) - 1;
    if (length - at < kOpenLength) return false;
    for (size_t i = 0; i < kOpenLength; ++i) {
        if (wide[at + i] != static_cast<WCHAR>(kCodePointEscapeOpen[i])) return false;
    }
    return true;
}

bool IsHighSurrogate(WCHAR unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(WCHAR unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

size_t WideToReportText(const WCHAR* wide, size_t length, char* out, size_t capacity) {
    if (capacity == 0) return 0;
    size_t written = 0;
    for (size_t at = 0; at < length;) {
        const size_t units =
            IsHighSurrogate(wide[at]) && at + 1 < length && IsLowSurrogate(wide[at + 1]) ? 2 : 1;
        char bytes[kMaxCodePointEscape];
        size_t size = 0;
        if (!StartsEscapeOpening(wide, at, length)) {
            const int got = ExactAnsi(wide + at, static_cast<int>(units), bytes, sizeof(bytes));
            size = got > 0 ? static_cast<size_t>(got) : 0;
        }
        if (size == 0) {
            const uint32_t codePoint =
                units == 2 ? 0x10000 + ((wide[at] - 0xD800u) << 10) + (wide[at + 1] - 0xDC00u) : wide[at];
            size = FormatCodePointEscape(codePoint, bytes, sizeof(bytes));
        }
        if (size > capacity - 1 - written) break;
        for (size_t i = 0; i < size; ++i) out[written++] = bytes[i];
        at += units;
    }
    out[written] = '\0';
    return written;
}

}  // namespace zkexhand
