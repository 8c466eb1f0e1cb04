/*
 * Does the text conversions by way of UTF-16, which the Windows calls convert to and from. When a
 * call fails or the length is out of range, CodePageToUtf8 returns an empty string, while
 * NarrowPath falls back to path.string().
 */
#include <windows.h>

#include <string>

#include "triage/TextEncoding.h"

namespace zkexhand {

std::string CodePageToUtf8(const std::string& text, uint32_t codePage) {
    if (text.empty() || text.size() > 32767) return std::string();
    const int size = static_cast<int>(text.size());
    std::wstring wide(text.size(), L'\0');
    const int length = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), size, &wide[0], size);
    if (length <= 0) return std::string();
    // One UTF-16 unit takes at most three UTF-8 bytes and a surrogate pair four, so four per unit
    // is enough.
    std::string out(static_cast<size_t>(length) * 4, '\0');
    const int written = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, &out[0],
                                            static_cast<int>(out.size()), nullptr, nullptr);
    if (written <= 0) return std::string();
    out.resize(static_cast<size_t>(written));
    return out;
}

std::string NarrowPath(const std::filesystem::path& path) {
    const std::wstring wide = path.wstring();
    if (wide.empty() || wide.size() > 32767) return path.string();
    // Two bytes per unit fit a double-byte code page; a result that needs more makes the call
    // fail, and path.string() is used.
    std::string out(wide.size() * 2, '\0');
    const int written = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), &out[0],
                                            static_cast<int>(out.size()), nullptr, nullptr);
    if (written <= 0) return path.string();
    out.resize(static_cast<size_t>(written));
    return out;
}

}  // namespace zkexhand
