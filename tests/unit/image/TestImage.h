#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Small PE32 images built byte by byte, for the cases a linker will not make. Headers take
// the first 0x400 bytes: DOS header, PE headers at 0x80, section table at 0x180.
class TestImage {
  public:
    static constexpr uint32_t kNtOffset = 0x80;
    static constexpr uint32_t kOptionalOffset = kNtOffset + 24;
    static constexpr uint32_t kSectionTable = kOptionalOffset + 224;
    static constexpr uint32_t kHeadersSize = 0x400;

    TestImage() : bytes_(kHeadersSize, 0) {
        Put16(0, 0x5A4D);
        Put16(0x18, 0x40);  // e_lfarlc: a new header follows
        Put32(0x3C, kNtOffset);
        Put32(kNtOffset, 0x00004550);
        Put16(kNtOffset + 4, 0x014C);  // i386
        Put16(kNtOffset + 20, 224);    // SizeOfOptionalHeader
        Put16(kOptionalOffset, 0x010B);
        Put32(kOptionalOffset + 32, 0x1000);        // SectionAlignment
        Put32(kOptionalOffset + 36, 0x200);         // FileAlignment
        Put32(kOptionalOffset + 56, kHeadersSize);  // SizeOfImage, grown by AddSection
        Put32(kOptionalOffset + 92, 16);            // NumberOfRvaAndSizes
    }

    // A section of data at virtualAddress, its raw bytes at rawOffset (equal offsets give an
    // image that reads the same as a file and as loaded memory). virtualSize 0: data's size.
    void AddSection(uint32_t virtualAddress, uint32_t rawOffset, const std::vector<uint8_t>& data,
                    uint32_t virtualSize = 0) {
        const uint16_t index = Get16(kNtOffset + 6);
        const uint32_t header = kSectionTable + 40u * index;
        std::memcpy(&bytes_[header], ".sect\0\0\0", 8);
        Put32(header + 8, virtualSize != 0 ? virtualSize : static_cast<uint32_t>(data.size()));
        Put32(header + 12, virtualAddress);
        Put32(header + 16, static_cast<uint32_t>(data.size()));
        Put32(header + 20, rawOffset);
        Put16(kNtOffset + 6, static_cast<uint16_t>(index + 1));
        if (bytes_.size() < rawOffset + data.size()) bytes_.resize(rawOffset + data.size(), 0);
        std::memcpy(&bytes_[rawOffset], data.data(), data.size());
        const uint32_t end = virtualAddress + Get32(header + 8);
        if (end > Get32(kOptionalOffset + 56)) Put32(kOptionalOffset + 56, end);
    }
    void SetDirectory(uint32_t index, uint32_t rva, uint32_t size) {
        Put32(kOptionalOffset + 96 + 8 * index, rva);
        Put32(kOptionalOffset + 100 + 8 * index, size);
    }

    void Put16(uint32_t offset, uint16_t value) { std::memcpy(&bytes_[offset], &value, 2); }
    void Put32(uint32_t offset, uint32_t value) { std::memcpy(&bytes_[offset], &value, 4); }
    uint16_t Get16(uint32_t offset) const {
        uint16_t value;
        std::memcpy(&value, &bytes_[offset], 2);
        return value;
    }
    uint32_t Get32(uint32_t offset) const {
        uint32_t value;
        std::memcpy(&value, &bytes_[offset], 4);
        return value;
    }
    std::vector<uint8_t>& Bytes() { return bytes_; }
    const uint8_t* Data() const { return bytes_.data(); }
    uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }

  private:
    std::vector<uint8_t> bytes_;
};

// Bytes of a section, written at offsets the test chooses.
class SectionBytes {
  public:
    explicit SectionBytes(uint32_t size) : bytes_(size, 0) {}
    void Put16(uint32_t offset, uint16_t value) { std::memcpy(At(offset, 2), &value, 2); }
    void Put32(uint32_t offset, uint32_t value) { std::memcpy(At(offset, 4), &value, 4); }
    void PutText(uint32_t offset, const char* text) {
        std::memcpy(At(offset, std::strlen(text) + 1), text, std::strlen(text) + 1);
    }
    // IMAGE_RESOURCE_DIRECTORY with its counts, and entry i after it.
    void Directory(uint32_t offset, uint16_t named, uint16_t ids) {
        Put16(offset + 12, named);
        Put16(offset + 14, ids);
    }
    void Entry(uint32_t directory, uint32_t i, uint32_t name, uint32_t offsetToData) {
        Put32(directory + 16 + 8 * i, name);
        Put32(directory + 20 + 8 * i, offsetToData);
    }
    void DataEntry(uint32_t offset, uint32_t rva, uint32_t size) {
        Put32(offset, rva);
        Put32(offset + 4, size);
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

  private:
    uint8_t* At(uint32_t offset, size_t length) {
        (void)bytes_.at(offset + length - 1);  // a test that writes past its section is wrong
        return &bytes_[offset];
    }
    std::vector<uint8_t> bytes_;
};

// An export section at rva: the directory at 0, then the address table, the name pointer
// table, the name-ordinal table and the names. functions are RVAs; names[j] goes with
// ordinals[j].
inline std::vector<uint8_t> ExportSection(uint32_t rva, const std::vector<uint32_t>& functions,
                                          const std::vector<std::string>& names,
                                          const std::vector<uint16_t>& ordinals) {
    const uint32_t functionsAt = 40;
    const uint32_t namesAt = functionsAt + 4 * static_cast<uint32_t>(functions.size());
    const uint32_t ordinalsAt = namesAt + 4 * static_cast<uint32_t>(names.size());
    uint32_t textAt = ordinalsAt + 2 * static_cast<uint32_t>(ordinals.size());
    uint32_t size = textAt;
    for (const std::string& name : names) size += static_cast<uint32_t>(name.size()) + 1;
    SectionBytes section(size);
    section.Put32(20, static_cast<uint32_t>(functions.size()));
    section.Put32(24, static_cast<uint32_t>(names.size()));
    section.Put32(28, rva + functionsAt);
    section.Put32(32, rva + namesAt);
    section.Put32(36, rva + ordinalsAt);
    for (size_t i = 0; i < functions.size(); ++i)
        section.Put32(functionsAt + 4 * static_cast<uint32_t>(i), functions[i]);
    for (size_t j = 0; j < names.size(); ++j) {
        section.Put32(namesAt + 4 * static_cast<uint32_t>(j), rva + textAt);
        section.Put16(ordinalsAt + 2 * static_cast<uint32_t>(j), ordinals[j]);
        section.PutText(textAt, names[j].c_str());
        textAt += static_cast<uint32_t>(names[j].size()) + 1;
    }
    return section.Bytes();
}
