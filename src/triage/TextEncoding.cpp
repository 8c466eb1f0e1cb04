/*
 * Turns report text with escapes such as "<U+041F>" back into plain UTF-8. ShownText walks from
 * escape to escape, converting each run between them from the code page and writing each escape's
 * character directly as UTF-8. Text without an escape skips all this and stays in its own code
 * page.
 */
#include "triage/TextEncoding.h"

#include <string_view>

#include "base/ReportFormat.h"
#include "base/TextEscape.h"

namespace zkexhand {

namespace {

void AppendUtf8(uint32_t codePoint, std::string* out) {
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) codePoint = 0xFFFD;
    if (codePoint < 0x80) {
        *out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        *out += static_cast<char>(0xC0 | codePoint >> 6);
        *out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        *out += static_cast<char>(0xE0 | codePoint >> 12);
        *out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | codePoint >> 18);
        *out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

void AppendInUtf8(std::string_view run, uint32_t codePage, std::string* out) {
    if (run.empty()) return;
    // run is not empty here, so an empty result means the conversion failed and the raw bytes are
    // kept.
    const std::string converted = CodePageToUtf8(std::string(run), codePage);
    *out += converted.empty() ? std::string(run) : converted;
}

}  // namespace

std::string ShownText(const std::string& text, uint32_t codePage) {
    if (!HasCodePointEscape(text)) return text;
    const std::string_view all = text;
    std::string shown;
    size_t runStart = 0;
    // '<' is never the trail byte of a double-byte character, so the runs between escapes are
    // whole text in the code page.
    for (size_t at = all.find(kCodePointEscapeOpen); at != std::string_view::npos;
         at = all.find(kCodePointEscapeOpen, at)) {
        uint32_t codePoint = 0;
        size_t length = 0;
        if (!ReadCodePointEscape(all.substr(at), &codePoint, &length)) {
            // Not a whole escape: the search resumes one byte on, and runStart stays, so these
            // bytes remain part of the current run.
            ++at;
            continue;
        }
        AppendInUtf8(all.substr(runStart, at - runStart), codePage, &shown);
        AppendUtf8(codePoint, &shown);
        at += length;
        runStart = at;
    }
    AppendInUtf8(all.substr(runStart), codePage, &shown);
    return shown;
}

}  // namespace zkexhand
