#include "triage/MapFile.h"

#include <algorithm>

#include "base/Hex.h"
#include "triage/Demangle.h"

namespace zkexhand {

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
    return text.size() <= 16 && zkexhand::ParseHex(text, HexLetters::Either, value);
}

// Offsets of the words of line: [begin, end) pairs.
std::vector<std::pair<size_t, size_t>> Words(const std::string& line) {
    std::vector<std::pair<size_t, size_t>> words;
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
        const size_t end = std::min(line.find_first_of(" \t", at), line.size());
        words.emplace_back(at, end);
        at = end;
    }
    return words;
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// " 0001:00000010       _Level5                    00401010 f   host.obj": the name runs from
// after the place to the last word of 8 or 16 hex digits (Rva+Base), so a name may hold spaces.
bool ParseMsvcLine(const std::string& line, const PeImage& image, uint32_t* rva, std::string* name) {
    const auto words = Words(line);
    if (words.size() < 3) return false;
    const std::string place = line.substr(words[0].first, words[0].second - words[0].first);
    const size_t colon = place.find(':');
    uint32_t section = 0, offset = 0, absolute = 0;
    if (colon != 4 || !ParseHex(place.substr(0, 4), &section) || !ParseHex(place.substr(5), &offset) ||
        section == 0)
        return false;
    size_t base = words.size();
    for (size_t i = words.size() - 1; i >= 2 && base == words.size(); --i) {
        const size_t length = words[i].second - words[i].first;
        if ((length == 8 || length == 16) && ParseHex(line.substr(words[i].first, length), &absolute))
            base = i;
    }
    if (base == words.size()) return false;
    PeSectionHeader header;
    if (!image.ReadSection(section - 1, &header) || offset > UINT32_MAX - header.VirtualAddress) return false;
    *rva = header.VirtualAddress + offset;
    *name = Trimmed(line.substr(words[1].first, words[base].first - words[1].first));
    return !name->empty();
}

// "                0x00401010                Order::total() const": an address, then a name
// that may hold spaces (ld demangles C++ names). Not a section's line (" .text  0x...  0x30
// file.o", its second line when the name was long: an address, a size and a file), nor an
// assignment or a PROVIDE.
bool ParseGnuLine(const std::string& line, const PeImage& image, uint32_t* rva, std::string* name) {
    if (line.empty() || line[0] != ' ' || line.find('=') != std::string::npos) return false;
    const auto words = Words(line);
    if (words.size() < 2) return false;
    const std::string address = line.substr(words[0].first, words[0].second - words[0].first);
    const std::string second = line.substr(words[1].first, words[1].second - words[1].first);
    uint32_t va = 0, size = 0;
    const uint32_t base = image.OptionalHeader().ImageBase;
    if (address.compare(0, 2, "0x") != 0 || address.size() > 18) return false;
    if (!ParseHex(address.substr(2), &va) || va < base) return false;
    if (second.compare(0, 2, "0x") == 0 && ParseHex(second.substr(2), &size)) return false;
    if (second.compare(0, 8, "PROVIDE(") == 0 || second == "PROVIDE" || second[0] == '*') return false;
    *rva = va - base;
    *name = Trimmed(line.substr(words[1].first));
    return true;
}

// "name@12" (stdcall and fastcall) to "name".
void DropArgumentBytes(std::string* name) {
    const size_t at = name->rfind('@');
    if (at != std::string::npos && at > 0 && at + 1 < name->size() &&
        name->find_first_not_of("0123456789", at + 1) == std::string::npos)
        name->erase(at);
}

}  // namespace

std::string PlainSymbolName(const std::string& name) {
    std::string plain = name;
    // The i386 C decoration: one underscore before every name, "@<bytes>" after stdcall and
    // fastcall names, whose fastcall form begins with '@' instead.
    const bool fastcall = !plain.empty() && plain[0] == '@';
    if (!plain.empty() && (plain[0] == '_' || fastcall)) plain.erase(0, 1);
    if (plain.compare(0, 2, "_Z") != 0) DropArgumentBytes(&plain);
    return DemangledName(plain);
}

bool MapFile::Read(const std::string& text, const PeImage& image) {
    symbols_.clear();
    const bool msvc = text.find("Publics by Value") != std::string::npos;
    std::string line;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        line.assign(text, at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        uint32_t rva = 0;
        std::string name;
        const bool parsed =
            msvc ? ParseMsvcLine(line, image, &rva, &name) : ParseGnuLine(line, image, &rva, &name);
        uint32_t section = 0;
        if (parsed && SectionOf(image, rva, &section)) symbols_.push_back({rva, name});
    }
    // MSVC maps keep the linker's decorated names. GNU ld writes names as the program spells
    // them (C++ demangled, the i386 underscore taken off, only stdcall's "@<bytes>" kept)
    // unless told --no-demangle; its decorated names show in the mangled C++ names or the
    // underscore of the entry functions, one of which every program and DLL has.
    static const char* const kDecoratedEntries[] = {"_main",        "_wmain",      "_WinMain@16",
                                                    "_wWinMain@16", "_DllMain@12", "_DllMainCRTStartup@12"};
    bool decorated = msvc;
    for (const Symbol& symbol : symbols_) {
        if (symbol.name.compare(0, 3, "__Z") == 0 ||
            std::find(std::begin(kDecoratedEntries), std::end(kDecoratedEntries), symbol.name) !=
                std::end(kDecoratedEntries))
            decorated = true;
    }
    for (Symbol& symbol : symbols_) {
        if (decorated && symbol.name[0] != '?') {
            symbol.name = PlainSymbolName(symbol.name);
        } else if (!decorated && symbol.name.find_first_of(" (<:") == std::string::npos) {
            DropArgumentBytes(&symbol.name);
        }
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
    return nearest.name;
}

}  // namespace zkexhand
