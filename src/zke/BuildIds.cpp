/*
 * Reads the ids that tie a module to its debug information and compares them. CodeIdOf and
 * ReadCodeView take them from a PE image, PdbFileDebugId from the PDB itself; the last two both
 * format through GuidAndAge, so a module's debug id and its PDB's can be compared as strings with
 * SameId. HasDwarfSections tells whether the image carries DWARF itself. File contents are checked
 * against bounds before use, and a mismatch gives false.
 */
#include "zke/BuildIds.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "zke/ReportFields.h"

namespace zkexhand {

namespace {

constexpr uint32_t kDebugDirectory = 6;  // IMAGE_DIRECTORY_ENTRY_DEBUG
constexpr uint32_t kDebugTypeCodeView = 2;
constexpr uint32_t kDebugEntrySize = 28;   // IMAGE_DEBUG_DIRECTORY
constexpr uint32_t kMaxDebugEntries = 64;  // far more than any linker writes
constexpr uint32_t kSymbolSize = 18;       // a COFF symbol table entry
// How much of a PDB's stream directory is read: enough for the stream sizes and the blocks of
// streams 0 and 1 in any PDB a linker writes.
constexpr size_t kMaxDirectoryPrefix = 1 << 20;

// The first three GUID fields are little-endian numbers, so bytes 33 22 11 00 print as "00112233";
// the last eight print in file order. The age follows in lower-case hex without padding, 10 as
// "a", making at most 40 characters.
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

// Does no bounds check: the caller must make sure that at + 4 is within bytes. memcpy is used
// because at need not be aligned.
uint32_t Word(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

}  // namespace

// The time stamp is padded to eight digits but the image size is not: 0x5F3A1B2C and 0x1A000 give
// "5F3A1B2C1a000".
std::string CodeIdOf(const PeImage& image) {
    char text[32];
    std::snprintf(text, sizeof(text), "%08X%x", image.FileHeader().TimeDateStamp,
                  image.OptionalHeader().SizeOfImage);
    return text;
}

bool ReadCodeView(const PeImage& image, CodeViewRecord* record) {
    // The image may declare fewer directories than the array has room for; an entry past that
    // number does not count.
    if (image.OptionalHeader().NumberOfRvaAndSizes <= kDebugDirectory) return false;
    const PeDataDirectory& directory = image.OptionalHeader().DataDirectory[kDebugDirectory];
    uint32_t at = 0;
    if (directory.VirtualAddress == 0 || !image.RvaToOffset(directory.VirtualAddress, &at)) return false;
    const uint32_t count = directory.Size / kDebugEntrySize;
    for (uint32_t i = 0; i < count && i < kMaxDebugEntries; ++i) {
        // The 28-byte entry read as seven words: word 3 is the type, 4 the data's size and 6 its
        // offset in the file, which is why the data is read without RvaToOffset.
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
        // The name starts after 4 + 16 + 4 = 24 bytes. Without a terminator it runs to the end of
        // the record.
        const size_t end = bytes.find('\0', 24);
        record->pdbName = bytes.substr(24, end == std::string::npos ? std::string::npos : end - 24);
        return true;
    }
    return false;
}

bool PdbFileDebugId(const std::string& path, std::string* debugId) {
    std::ifstream file(path, std::ios::binary);
    // A short read counts as a failure, so after success bytes holds exactly length bytes and Word
    // may index up to there.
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
    // Checked before the divisions below, which a block size of 0 would break.
    if ((blockSize != 512 && blockSize != 1024 && blockSize != 2048 && blockSize != 4096) ||
        mapBlock >= blocks)
        return false;
    // The directory, from its blocks: stream count, their sizes, then each stream's blocks. Only
    // its start is needed: stream 0's blocks and the first of stream 1 (the info stream).
    const uint32_t directoryBlocks = (directoryBytes + blockSize - 1) / blockSize;
    std::string map, directory, block;
    // The map is a single block of four-byte indexes, so it lists at most blockSize / 4 directory
    // blocks: 1024 with blocks of 4096.
    if (directoryBlocks == 0 || directoryBlocks > blockSize / 4 ||
        !read(static_cast<uint64_t>(mapBlock) * blockSize, 4 * directoryBlocks, &map))
        return false;
    for (uint32_t i = 0; i < directoryBlocks && directory.size() < kMaxDirectoryPrefix; ++i) {
        const uint32_t index = Word(map, 4 * i);
        if (index >= blocks || !read(static_cast<uint64_t>(index) * blockSize, blockSize, &block))
            return false;
        directory += block;
    }
    // Cuts the unused tail of the last block, so the size checks that follow count only real
    // directory bytes.
    if (directory.size() > directoryBytes) directory.resize(directoryBytes);
    if (directory.size() < 12) return false;
    const uint32_t streams = Word(directory, 0), stream0 = Word(directory, 4), stream1 = Word(directory, 8);
    // UINT32_MAX is the size given to a stream that does not exist. The info stream needs 28
    // bytes: three words and the GUID.
    if (streams < 2 || stream0 == UINT32_MAX || stream1 == UINT32_MAX || stream1 < 28) return false;
    // Skips the stream count, the sizes and stream 0's block list. With 10 streams, 5000 bytes in
    // stream 0 and blocks of 4096 that is 4 + 40 + 4 * 2 = 52. The sum is 64-bit so that a huge
    // stream count cannot wrap past the check below.
    const uint64_t firstOfStream1 =
        4 + 4 * static_cast<uint64_t>(streams) + 4 * ((stream0 + uint64_t(blockSize) - 1) / blockSize);
    if (firstOfStream1 + 4 > directory.size()) return false;
    const uint32_t infoBlock = Word(directory, static_cast<size_t>(firstOfStream1));
    std::string info;
    if (infoBlock >= blocks || !read(static_cast<uint64_t>(infoBlock) * blockSize, 28, &info)) return false;
    // Version, signature, age, GUID.
    *debugId = GuidAndAge(reinterpret_cast<const unsigned char*>(info.data() + 12), Word(info, 8));
    return true;
}

bool HasDwarfSections(const PeImage& image) {
    const PeFileHeader& header = image.FileHeader();
    for (uint32_t i = 0; i < header.NumberOfSections; ++i) {
        PeSectionHeader section;
        if (!image.ReadSection(i, &section)) return false;
        // A name of exactly eight characters has no terminator, hence the fixed length and the cut
        // at the first null.
        std::string name(reinterpret_cast<const char*>(section.Name), 8);
        name = name.substr(0, name.find('\0'));
        // ".debug_info" has 11 characters and does not fit the 8-byte field, so it is found
        // through the string table.
        if (name.size() > 1 && name[0] == '/' && header.NumberOfSymbols < UINT32_MAX / kSymbolSize) {
            // "/<decimal offset>" into the string table after the symbol table.
            const unsigned long offset = std::strtoul(name.c_str() + 1, nullptr, 10);
            const uint64_t at = static_cast<uint64_t>(header.PointerToSymbolTable) +
                                static_cast<uint64_t>(header.NumberOfSymbols) * kSymbolSize + offset;
            char longName[16] = {};
            // Twelve bytes hold ".debug_info" and its terminator, so a longer name that merely
            // begins that way does not match.
            if (at > UINT32_MAX || !image.Read(static_cast<uint32_t>(at), longName, 12)) continue;
            name.assign(longName, strnlen(longName, 12));
        }
        if (name == ".debug_info") return true;
    }
    return false;
}

// An empty id matches nothing, not even another empty one, so two unknown ids are not taken for
// the same build.
bool SameId(const std::string& a, const std::string& b) {
    return !a.empty() && FoldCase(a) == FoldCase(b);
}

}  // namespace zkexhand
