#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zkexhand {

// Conversions between the encodings of text zke meets: a report's code page, UTF-8, the
// platform's narrow file names.

// Text in a Windows ANSI code page (the report's "Code page", GetACP of the crashed process)
// as UTF-8, the form file names take in the symbol store's index. Empty when the code page is
// unknown here or the bytes are not text in it. One implementation per platform: iconv
// (TextEncodingPosix.cpp), MultiByteToWideChar (TextEncodingWin.cpp).
std::string CodePageToUtf8(const std::string& text, uint32_t codePage);

// Report text as it was before the report escaped what its code page could not hold: text
// with an escape ("<U+041F>") as UTF-8, every escape turned back into its character (a lone
// surrogate into U+FFFD); text without one unchanged, byte for byte. Bytes that are not text
// in the code page stay as they are.
std::string ShownText(const std::string& text, uint32_t codePage);

// path as the platform's narrow file calls take it: on Windows in the ANSI code page (the
// standard library's narrow form there is UTF-8), elsewhere as it is.
std::string NarrowPath(const std::filesystem::path& path);

}  // namespace zkexhand
