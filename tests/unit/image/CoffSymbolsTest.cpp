#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/CoffSymbols.h"
#include "image/TestImage.h"

using namespace zkexhand;

namespace {

constexpr uint32_t kText = 0x1000;           // code, 0x200 bytes at file offset 0x400
constexpr uint32_t kData = 0x2000;           // data, 0x200 bytes at file offset 0x600
constexpr uint32_t kCodeFlags = 0x60000020;  // code, execute, read
constexpr uint32_t kDataFlags = 0xC0000040;  // initialised data, read, write

struct Symbol {
    std::string name;
    uint32_t value;
    int16_t section;
    uint16_t type;
    uint8_t storageClass;
    uint8_t auxCount;
};

// An image file with a code and a data section and, after them, a symbol table of the given
// symbols (auxiliary records zero-filled) and the string table their long names need.
struct CoffFile {
    TestImage image;
    uint32_t tableOffset = 0x800;
    CoffFile() {
        image.AddSection(kText, 0x400, std::vector<uint8_t>(0x200, 0xCC));
        image.AddSection(kData, 0x600, std::vector<uint8_t>(0x200, 0));
        image.Put32(TestImage::kSectionTable + 36, kCodeFlags);
        image.Put32(TestImage::kSectionTable + 40 + 36, kDataFlags);
    }
    void Table(const std::vector<Symbol>& symbols) {
        std::vector<uint8_t>& bytes = image.Bytes();
        bytes.resize(tableOffset);
        std::string strings;
        uint32_t count = 0;
        for (const Symbol& s : symbols) {
            uint8_t record[kCoffSymbolSize] = {};
            if (s.name.size() <= 8) {
                // A short name fills its 8 bytes with no terminator when it is 8 long.
                std::copy(s.name.begin(), s.name.end(), record);
            } else {
                const uint32_t offset = 4 + static_cast<uint32_t>(strings.size());
                std::memcpy(record + 4, &offset, 4);
                strings += s.name;
                strings += '\0';
            }
            std::memcpy(record + 8, &s.value, 4);
            std::memcpy(record + 12, &s.section, 2);
            std::memcpy(record + 14, &s.type, 2);
            record[16] = s.storageClass;
            record[17] = s.auxCount;
            bytes.insert(bytes.end(), record, record + sizeof(record));
            bytes.insert(bytes.end(), kCoffSymbolSize * s.auxCount, 0);
            count += 1 + s.auxCount;
        }
        const uint32_t stringsSize = 4 + static_cast<uint32_t>(strings.size());
        const uint8_t* size = reinterpret_cast<const uint8_t*>(&stringsSize);
        bytes.insert(bytes.end(), size, size + 4);
        bytes.insert(bytes.end(), strings.begin(), strings.end());
        image.Put32(TestImage::kNtOffset + 12, tableOffset);
        image.Put32(TestImage::kNtOffset + 16, count);
    }
    uint32_t StringsAt() const {
        return tableOffset + kCoffSymbolSize * image.Get32(TestImage::kNtOffset + 16);
    }
    // "name+0xN", or "" when nothing is found.
    std::string Find(uint32_t rva, size_t nameSize = 64) const {
        PeImage file(image.Data(), image.Size());
        std::vector<char> name(nameSize + 1, '#');
        uint32_t distance = 0;
        if (!FindNearestCoffSymbol(file, rva, name.data(), nameSize, &distance)) return "";
        EXPECT_EQ(name[nameSize], '#') << "wrote past the buffer";
        char text[16];
        std::snprintf(text, sizeof(text), "+0x%X", distance);
        return std::string(name.data()) + text;
    }
};

// What MinGW's linker leaves: section and file entries with auxiliary records, external and
// static functions, long names in the string table, data symbols, plain labels.
const std::vector<Symbol> kTable = {
    {".file", 0, -2, 0, 103, 1},
    {".text", 0, 1, 0, 3, 1},
    {"_main", 0x10, 1, 0x20, 2, 0},
    {"__ZN12_GLOBAL__N_16Level3Ev", 0x40, 1, 0x20, 3, 0},  // a static function, long name
    {"_label", 0x60, 1, 0, 3, 0},                          // a static label: not a function
    {"_asmentry", 0x80, 1, 0, 2, 0},                       // external, untyped: counts
    {"_g_value", 0x8, 2, 0, 2, 0},
    {"_exactly8", 0xA0, 1, 0x20, 2, 0},  // 9 bytes: long
    {"_eight_c", 0xC0, 1, 0x20, 2, 0},   // 8 bytes: short, no terminator
};

}  // namespace

TEST(CoffSymbols, NamesTheNearestFunctionBelowInItsCodeSection) {
    CoffFile file;
    file.Table(kTable);
    struct Case {
        uint32_t rva;
        const char* expected;
    };
    const Case kCases[] = {
        {kText + 0x10, "main+0x0"},
        {kText + 0x3F, "main+0x2F"},
        {kText + 0x45, "_ZN12_GLOBAL__N_16Level3Ev+0x5"},
        {kText + 0x65, "_ZN12_GLOBAL__N_16Level3Ev+0x25"},  // the static label is passed over
        {kText + 0x81, "asmentry+0x1"},
        {kText + 0xA4, "exactly8+0x4"},
        {kText + 0x1FF, "eight_c+0x13F"},
        {kText + 0x5, ""},   // below the first function: the section symbol does not count
        {kData + 0x10, ""},  // data
        {0x5000, ""},        // in no section
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.rva);
        EXPECT_EQ(file.Find(c.rva), c.expected);
    }
}

TEST(CoffSymbols, ALongNameIsCutToTheBuffer) {
    CoffFile file;
    file.Table(kTable);
    EXPECT_EQ(file.Find(kText + 0x41, 6), "_ZN12+0x1");
    EXPECT_EQ(file.Find(kText + 0x11, 1), "+0x1") << "room for the terminator only";
}

TEST(CoffSymbols, ATableOrStringTableOutsideTheFileGivesNoName) {
    struct Case {
        const char* what;
        void (*damage)(CoffFile&);
    };
    const Case kCases[] = {
        {"stripped: no table", [](CoffFile& f) { f.image.Put32(TestImage::kNtOffset + 12, 0); }},
        {"count past the file", [](CoffFile& f) { f.image.Put32(TestImage::kNtOffset + 16, 0x10000000); }},
        {"count at the top of its range",
         [](CoffFile& f) { f.image.Put32(TestImage::kNtOffset + 16, 0xFFFFFFFF); }},
        {"table offset past the file",
         [](CoffFile& f) { f.image.Put32(TestImage::kNtOffset + 12, 0xFFFFFFF0); }},
        {"string table size past the file",
         [](CoffFile& f) { f.image.Put32(f.StringsAt(), f.image.Size() - f.StringsAt() + 1); }},
        {"string table size below its own field", [](CoffFile& f) { f.image.Put32(f.StringsAt(), 3); }},
        {"string table size field cut off", [](CoffFile& f) { f.image.Bytes().resize(f.StringsAt() + 2); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        CoffFile file;
        file.Table(kTable);
        c.damage(file);
        EXPECT_EQ(file.Find(kText + 0x12), "");
    }
}

TEST(CoffSymbols, ALongNameOutsideItsStringTableGivesNoName) {
    CoffFile file;
    file.Table({{"_a_long_function_name", 0x10, 1, 0x20, 2, 0}});
    ASSERT_EQ(file.Find(kText + 0x10), "a_long_function_name+0x0");
    const uint32_t nameField = file.tableOffset + 4;
    file.image.Put32(nameField, 0x1000);  // past the string table
    EXPECT_EQ(file.Find(kText + 0x10), "");
    file.image.Put32(nameField, 2);  // inside the size field
    EXPECT_EQ(file.Find(kText + 0x10), "");
    // The name's terminator lies past the string table's end.
    file.image.Put32(nameField, 4);
    file.image.Put32(file.StringsAt(), 4 + 5);
    EXPECT_EQ(file.Find(kText + 0x10), "");
}
