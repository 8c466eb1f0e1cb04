#include "zke/MapFile.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace {

bool SectionOf(const PeImage& image, uint32_t rva, uint32_t* index) {
    PeSectionHeader section;
    for (uint32_t i = 0; i < image.FileHeader().NumberOfSections; ++i) {
        if (!image.ReadSection(i, &section)) return false;
        const uint32_t size = std::max(section.VirtualSize, section.SizeOfRawData);
        if (rva >= section.VirtualAddress && rva - section.VirtualAddress < size) {
            *index = i;
            return true;
        }
    }
    return false;
}

// Up to 16 hex digits (64-bit linkers print that many) whose value fits in 32 bits.
bool ParseHex(const std::string& text, uint32_t* value) {
    if (text.empty() || text.size() > 16 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    const size_t lead = text.find_first_not_of('0');
    if (lead != std::string::npos && text.size() - lead > 8) return false;
    *value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

// " 0001:00000010       _Level5                    00401010 f   host.obj"
bool ParseMsvcLine(const std::string& line, const PeImage& image, uint32_t* rva, std::string* name) {
    std::istringstream in(line);
    std::string place, symbol, base;
    if (!(in >> place >> symbol >> base)) return false;
    const size_t colon = place.find(':');
    uint32_t section = 0, offset = 0, absolute = 0;
    if (colon != 4 || !ParseHex(place.substr(0, 4), &section) || !ParseHex(place.substr(5), &offset) ||
        !ParseHex(base, &absolute) || section == 0)
        return false;
    PeSectionHeader header;
    if (!image.ReadSection(section - 1, &header) || offset > UINT32_MAX - header.VirtualAddress) return false;
    *rva = header.VirtualAddress + offset;
    *name = symbol;
    return true;
}

// "                0x00401010                _Level5": an address and one name, nothing else.
bool ParseGnuLine(const std::string& line, const PeImage& image, uint32_t* rva, std::string* name) {
    if (line.empty() || line[0] != ' ' || line.find('=') != std::string::npos) return false;
    std::istringstream in(line);
    std::string address, symbol, more;
    if (!(in >> address >> symbol) || (in >> more)) return false;
    uint32_t va = 0;
    const uint32_t base = image.OptionalHeader().ImageBase;
    if (address.compare(0, 2, "0x") != 0 || address.size() > 18) return false;
    if (!ParseHex(address.substr(2), &va) || va < base) return false;
    *rva = va - base;
    *name = symbol;
    return true;
}

}  // namespace

std::string PlainSymbolName(const std::string& name) {
    std::string plain = name;
    if (plain.size() > 1 && plain[0] == '_' && plain[1] != '_' && plain[1] != 'Z') plain.erase(0, 1);
    if (plain.compare(0, 3, "__Z") == 0) plain.erase(0, 1);
    if (plain.compare(0, 2, "_Z") == 0) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(plain.c_str(), nullptr, nullptr, &status);
        if (status == 0 && demangled != nullptr) plain = demangled;
        std::free(demangled);
    }
    return plain;
}

bool MapFile::Read(const std::string& text, const PeImage& image) {
    symbols_.clear();
    const bool msvc = text.find("Publics by Value") != std::string::npos;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        uint32_t rva = 0;
        std::string name;
        const bool parsed =
            msvc ? ParseMsvcLine(line, image, &rva, &name) : ParseGnuLine(line, image, &rva, &name);
        uint32_t section = 0;
        if (parsed && SectionOf(image, rva, &section)) symbols_.push_back({rva, name});
    }
    std::stable_sort(symbols_.begin(), symbols_.end(),
                     [](const Symbol& a, const Symbol& b) { return a.rva < b.rva; });
    return !symbols_.empty();
}

std::string MapFile::Nearest(uint32_t rva, const PeImage& image) const {
    auto above = std::upper_bound(symbols_.begin(), symbols_.end(), rva,
                                  [](uint32_t value, const Symbol& s) { return value < s.rva; });
    if (above == symbols_.begin()) return std::string();
    const Symbol& nearest = *(above - 1);
    uint32_t want = 0, got = 0;
    if (!SectionOf(image, rva, &want) || !SectionOf(image, nearest.rva, &got) || want != got)
        return std::string();
    return PlainSymbolName(nearest.name);
}
