#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The .text section of a 32-bit PE file, read whole from disk, for the tools that sweep real
// code (peer comparison, benchmark, fuzz seeds).
struct CodeSection {
    std::string name;      // file name
    uint32_t address = 0;  // image base + section RVA
    std::vector<uint8_t> bytes;
};

inline uint32_t ReadLe(const std::vector<uint8_t>& file, size_t offset, size_t size) {
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(file[offset + i]) << (8 * i);
    return value;
}

// False when the file is missing, not a 32-bit i386 PE image or has no .text section.
inline bool ReadCodeSection(const std::string& path, CodeSection& section) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::vector<uint8_t> file;
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0) file.insert(file.end(), chunk, chunk + got);
    std::fclose(f);
    auto has = [&](size_t offset, size_t size) {
        return offset <= file.size() && size <= file.size() - offset;
    };
    if (!has(0, 64) || file[0] != 'M' || file[1] != 'Z') return false;
    const size_t pe = ReadLe(file, 0x3C, 4);
    if (!has(pe, 24) || std::memcmp(&file[pe], "PE\0\0", 4) != 0 || ReadLe(file, pe + 4, 2) != 0x14C)
        return false;
    const size_t sections = ReadLe(file, pe + 6, 2);
    const size_t optional = pe + 24;
    const size_t optionalSize = ReadLe(file, pe + 20, 2);
    if (!has(optional, 32) || ReadLe(file, optional, 2) != 0x10B) return false;
    const uint32_t imageBase = ReadLe(file, optional + 28, 4);
    size_t header = optional + optionalSize;
    for (size_t i = 0; i < sections && has(header, 40); ++i, header += 40) {
        if (std::memcmp(&file[header], ".text\0\0\0", 8) != 0) continue;
        const uint32_t virtualSize = ReadLe(file, header + 8, 4);
        const uint32_t rva = ReadLe(file, header + 12, 4);
        const uint32_t rawSize = ReadLe(file, header + 16, 4);
        const uint32_t rawOffset = ReadLe(file, header + 20, 4);
        const uint32_t size = virtualSize != 0 && virtualSize < rawSize ? virtualSize : rawSize;
        if (!has(rawOffset, size)) return false;
        const size_t slash = path.find_last_of('/');
        section.name = slash == std::string::npos ? path : path.substr(slash + 1);
        section.address = imageBase + rva;
        section.bytes.assign(file.begin() + rawOffset, file.begin() + rawOffset + size);
        return true;
    }
    return false;
}
