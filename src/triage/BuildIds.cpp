#include "triage/BuildIds.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "image/PeLayout.h"
#include "triage/ReportQueries.h"

namespace zkexhand {

namespace {

constexpr uint32_t kMaxDebugEntries = 64;  // far more than any linker writes
// The record's header and its PDB name: a longer record is not one a linker wrote.
constexpr uint32_t kMaxCodeViewBytes = 4096;
constexpr uint32_t kSymbolSize = 18;  // a COFF symbol table entry
// How much of a PDB's stream directory is read: enough for the stream sizes and the blocks of
// streams 0 and 1 in any PDB a linker writes.
constexpr size_t kMaxDirectoryPrefix = 1 << 20;

// The debug id as the report's Modules section writes it ("%X" of the age).
std::string DebugIdOf(const CodeViewInfo& info) {
    char text[kDebugIdCapacity];
    FormatDebugId(info, text);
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

bool ReadCodeViewIds(const PeImage& image, CodeViewIds* ids) {
    if (image.OptionalHeader().NumberOfRvaAndSizes <= kImageDirectoryEntryDebug) return false;
    const PeDataDirectory& directory = image.OptionalHeader().DataDirectory[kImageDirectoryEntryDebug];
    uint32_t at = 0;
    if (directory.VirtualAddress == 0 || !image.RvaToOffset(directory.VirtualAddress, &at)) return false;
    const uint32_t count = directory.Size / sizeof(PeDebugDirectory);
    for (uint32_t i = 0; i < count && i < kMaxDebugEntries; ++i) {
        PeDebugDirectory entry;
        if (!image.Read(at + i * static_cast<uint32_t>(sizeof(PeDebugDirectory)), &entry, sizeof(entry)))
            return false;
        const uint32_t size = entry.SizeOfData, fileOffset = entry.PointerToRawData;
        if (entry.Type != kImageDebugTypeCodeView || size < kCodeViewHeaderSize || size > kMaxCodeViewBytes ||
            !image.Contains(fileOffset, size))
            continue;
        std::string bytes(size, '\0');
        CodeViewInfo info;
        if (!image.Read(fileOffset, &bytes[0], size)) continue;
        // A name that runs to the record's end is still the name: the GUID and age were read.
        const CodeViewStatus status =
            ParseCodeViewRecord(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &info);
        if (status != CodeViewStatus::Ok && status != CodeViewStatus::Unterminated) continue;
        ids->debugId = DebugIdOf(info);
        ids->pdbName = info.pdb;
        return true;
    }
    return false;
}

bool PdbFileDebugId(const std::string& path, std::string* debugId) {
    std::ifstream file(path, std::ios::binary);
    auto read = [&](uint64_t at, size_t length, std::string* bytes) {
        bytes->assign(length, '\0');
        file.clear();
        file.seekg(static_cast<std::streamoff>(at));
        return file.read(&(*bytes)[0], static_cast<std::streamsize>(length)) &&
               file.gcount() == static_cast<std::streamsize>(length);
    };
    // The superblock: magic, block size, free block map, block count, directory bytes,
    // reserved, the block that lists the directory's blocks.
    static const char kMagic[] =
        "Microsoft C/C++ MSF 7.00\r\n\x1a"
        "DS\0\0\0";
    std::string super;
    if (!read(0, 56, &super) || std::memcmp(super.data(), kMagic, 32) != 0) return false;
    const uint32_t blockSize = Word(super, 32), blocks = Word(super, 40), directoryBytes = Word(super, 44),
                   mapBlock = Word(super, 52);
    if ((blockSize != 512 && blockSize != 1024 && blockSize != 2048 && blockSize != 4096) ||
        mapBlock >= blocks)
        return false;
    // The directory, from its blocks: stream count, their sizes, then each stream's blocks. Only
    // its start is needed: stream 0's blocks and the first of stream 1 (the info stream).
    const uint32_t directoryBlocks = (directoryBytes + blockSize - 1) / blockSize;
    std::string map, directory, block;
    if (directoryBlocks == 0 || directoryBlocks > blockSize / 4 ||
        !read(static_cast<uint64_t>(mapBlock) * blockSize, 4 * directoryBlocks, &map))
        return false;
    for (uint32_t i = 0; i < directoryBlocks && directory.size() < kMaxDirectoryPrefix; ++i) {
        const uint32_t index = Word(map, 4 * i);
        if (index >= blocks || !read(static_cast<uint64_t>(index) * blockSize, blockSize, &block))
            return false;
        directory += block;
    }
    if (directory.size() > directoryBytes) directory.resize(directoryBytes);
    if (directory.size() < 12) return false;
    const uint32_t streams = Word(directory, 0), stream0 = Word(directory, 4), stream1 = Word(directory, 8);
    if (streams < 2 || stream0 == UINT32_MAX || stream1 == UINT32_MAX || stream1 < 28) return false;
    const uint64_t firstOfStream1 =
        4 + 4 * static_cast<uint64_t>(streams) + 4 * ((stream0 + uint64_t(blockSize) - 1) / blockSize);
    if (firstOfStream1 + 4 > directory.size()) return false;
    const uint32_t infoBlock = Word(directory, static_cast<size_t>(firstOfStream1));
    std::string info;
    if (infoBlock >= blocks || !read(static_cast<uint64_t>(infoBlock) * blockSize, 28, &info)) return false;
    // Version, signature, age, GUID.
    CodeViewInfo ids{};
    std::memcpy(ids.guid, info.data() + 12, sizeof(ids.guid));
    ids.age = Word(info, 8);
    *debugId = DebugIdOf(ids);
    return true;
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

}  // namespace zkexhand
