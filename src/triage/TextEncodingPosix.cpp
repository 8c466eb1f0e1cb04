#include <iconv.h>

#include <string>

#include "triage/TextEncoding.h"

namespace zkexhand {

std::string CodePageToUtf8(const std::string& text, uint32_t codePage) {
    // glibc names the Windows code pages "CP<number>" (CP1252, CP932, CP936, ...).
    const std::string name = "CP" + std::to_string(codePage);
    iconv_t convert = iconv_open("UTF-8", name.c_str());
    if (convert == reinterpret_cast<iconv_t>(-1)) return std::string();
    // A UTF-8 character takes at most 4 bytes for one byte or a pair of the code page.
    std::string out(text.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size(), outLeft = out.size();
    char* at = &out[0];
    const size_t converted = iconv(convert, &in, &inLeft, &at, &outLeft);
    iconv_close(convert);
    if (converted == static_cast<size_t>(-1) || inLeft != 0) return std::string();
    out.resize(out.size() - outLeft);
    return out;
}

std::string NarrowPath(const std::filesystem::path& path) {
    return path.string();
}

}  // namespace zkexhand
