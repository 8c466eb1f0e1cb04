#include "zke/BuildIds.h"

#include <cstdio>
#include <cstring>

#include "zke/ReportFields.h"

namespace {

constexpr uint32_t kDebugDirectory = 6;  // IMAGE_DIRECTORY_ENTRY_DEBUG
constexpr uint32_t kDebugTypeCodeView = 2;
constexpr uint32_t kDebugEntrySize = 28;   // IMAGE_DEBUG_DIRECTORY
constexpr uint32_t kMaxDebugEntries = 64;  // far more than any linker writes
constexpr uint32_t kSymbolSize = 18;       // a COFF symbol table entry

std::string GuidAndAge(const unsigned char* guid, uint32_t age) {
    uint32_t data1 = 0;
    uint16_t data2 = 0, data3 = 0;
    std::memcpy(&data1, guid, 4);
    std::memcpy(&data2, guid + 4, 2);
    std::memcpy(&data3, guid + 6, 2);
    char text[64];
    int at = std::snprintf(text, sizeof(text), "%08X%04X%04X", data1, data2, data3);
    for (int i = 8; i < 16; ++i) at += std::snprintf(text + at, sizeof(text) - at, "%02X", guid[i]);
    std::snprintf(text + at, sizeof(text) - at, "%x", age);
    return text;
}

uint32_t Word(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

}  // namespace

std::string CodeIdOf(const PeImage& image) {
    char text[32];
    std::snprintf(text, sizeof(text), "%08X%x", image.FileHeader().TimeDateStamp,
                  image.OptionalHeader().SizeOfImage);
    return text;
}

bool ReadCodeView(const PeImage& image, CodeViewRecord* record) {
    if (image.OptionalHeader().NumberOfRvaAndSizes <= kDebugDirectory) return false;
    const PeDataDirectory& directory = image.OptionalHeader().DataDirectory[kDebugDirectory];
    uint32_t at = 0;
    if (directory.VirtualAddress == 0 || !image.RvaToOffset(directory.VirtualAddress, &at)) return false;
    const uint32_t count = directory.Size / kDebugEntrySize;
    for (uint32_t i = 0; i < count && i < kMaxDebugEntries; ++i) {
        uint32_t entry[7] = {};
        if (!image.Read(at + i * kDebugEntrySize, entry, sizeof(entry))) return false;
        const uint32_t type = entry[3], size = entry[4], fileOffset = entry[6];
        // "RSDS", GUID, age, then the PDB's name and its terminator.
        if (type != kDebugTypeCodeView || size < 24 || size > 4096 || !image.Contains(fileOffset, size))
            continue;
        std::string bytes(size, '\0');
        if (!image.Read(fileOffset, &bytes[0], size) || bytes.compare(0, 4, "RSDS") != 0) continue;
        record->debugId =
            GuidAndAge(reinterpret_cast<const unsigned char*>(bytes.data() + 4), Word(bytes, 20));
        const size_t end = bytes.find('\0', 24);
        record->pdbName = bytes.substr(24, end == std::string::npos ? std::string::npos : end - 24);
        return true;
    }
    return false;
}

bool HasDwarfSections(const PeImage& image) {
    const PeFileHeader& header = image.FileHeader();
    for (uint32_t i = 0; i < header.NumberOfSections; ++i) {
        PeSectionHeader section;
        if (!image.ReadSection(i, &section)) return false;
        std::string name(reinterpret_cast<const char*>(section.Name), 8);
        name = name.substr(0, name.find('\0'));
        if (name.size() > 1 && name[0] == '/' && header.NumberOfSymbols < UINT32_MAX / kSymbolSize) {
            // "/<decimal offset>" into the string table after the symbol table.
            const unsigned long offset = std::strtoul(name.c_str() + 1, nullptr, 10);
            const uint64_t at = static_cast<uint64_t>(header.PointerToSymbolTable) +
                                static_cast<uint64_t>(header.NumberOfSymbols) * kSymbolSize + offset;
            char longName[16] = {};
            if (at > UINT32_MAX || !image.Read(static_cast<uint32_t>(at), longName, 12)) continue;
            name.assign(longName, strnlen(longName, 12));
        }
        if (name == ".debug_info") return true;
    }
    return false;
}

bool SameId(const std::string& a, const std::string& b) {
    return !a.empty() && FoldCase(a) == FoldCase(b);
}
