#include "image/CoffSymbols.h"

#include <cstring>

#include "base/LittleEndian.h"

namespace zkexhand {

namespace {

constexpr uint8_t kClassExternal = 2;             // IMAGE_SYM_CLASS_EXTERNAL
constexpr uint8_t kClassStatic = 3;               // IMAGE_SYM_CLASS_STATIC
constexpr uint16_t kTypeFunction = 0x20;          // IMAGE_SYM_DTYPE_FUNCTION << 4
constexpr uint32_t kSectionCode = 0x00000020;     // IMAGE_SCN_CNT_CODE
constexpr uint32_t kSectionExecute = 0x20000000;  // IMAGE_SCN_MEM_EXECUTE

// IMAGE_SYMBOL, copied out of the view field by field.
struct CoffSymbol {
    uint8_t name[8];  // the short name, or 0 and the string table offset
    uint32_t value;   // for a section's symbol, its offset in the section
    int16_t section;  // 1-based
    uint16_t type;
    uint8_t storageClass;
    uint8_t auxCount;  // records of this symbol's own that follow it
};

bool ReadSymbol(const PeImage& file, uint32_t at, CoffSymbol* symbol) {
    uint8_t bytes[kCoffSymbolSize];
    if (!file.Read(at, bytes, sizeof(bytes))) return false;
    std::memcpy(symbol->name, bytes, 8);
    symbol->value = Load32(bytes + 8);
    std::memcpy(&symbol->section, bytes + 12, 2);
    std::memcpy(&symbol->type, bytes + 14, 2);
    symbol->storageClass = bytes[16];
    symbol->auxCount = bytes[17];
    return true;
}

// The 1-based number of the code section that holds rva, and its start; 0 when none does.
int32_t CodeSectionOf(const PeImage& file, uint32_t rva, uint32_t* start) {
    for (uint32_t i = 0; i < file.FileHeader().NumberOfSections; ++i) {
        PeSectionHeader section;
        if (!file.ReadSection(i, &section)) return 0;
        const uint32_t extent =
            section.VirtualSize > section.SizeOfRawData ? section.VirtualSize : section.SizeOfRawData;
        if (section.VirtualAddress <= rva && rva - section.VirtualAddress < extent) {
            if ((section.Characteristics & (kSectionCode | kSectionExecute)) == 0) return 0;
            *start = section.VirtualAddress;
            return static_cast<int32_t>(i + 1);
        }
    }
    return 0;
}

bool IsFunction(const CoffSymbol& symbol) {
    if (symbol.storageClass == kClassExternal) return true;
    return symbol.storageClass == kClassStatic && (symbol.type & 0x30) == kTypeFunction;
}

// Where a table of count symbols at offset and its string table lie; false when either
// runs past the file.
struct TablePlace {
    uint32_t symbols, count, strings, stringsSize;
};

bool PlaceTable(const PeImage& file, TablePlace* place) {
    const uint32_t offset = file.FileHeader().PointerToSymbolTable;
    const uint32_t count = file.FileHeader().NumberOfSymbols;
    const uint32_t size = file.Size();
    if (offset == 0 || count == 0 || offset > size) return false;
    if (count > (size - offset) / kCoffSymbolSize) return false;
    const uint32_t strings = offset + count * kCoffSymbolSize;
    uint32_t stringsSize = 0;
    if (!file.Read(strings, &stringsSize, 4)) return false;
    if (stringsSize < 4 || stringsSize > size - strings) return false;
    *place = TablePlace{offset, count, strings, stringsSize};
    return true;
}

// The symbol's name into name: the short form may fill all 8 bytes without a terminator;
// the long form's text must end inside the string table.
bool CopyName(const PeImage& file, const TablePlace& place, const CoffSymbol& symbol, char* name,
              size_t nameSize) {
    const char* text = reinterpret_cast<const char*>(symbol.name);
    size_t length = 0;
    if (Load32(symbol.name) != 0) {
        while (length < 8 && text[length] != '\0') ++length;
    } else {
        const uint32_t offset = Load32(symbol.name + 4);
        if (offset < 4 || offset >= place.stringsSize) return false;
        const int32_t found = file.TextLength(place.strings + offset, place.stringsSize - offset);
        if (found < 0) return false;
        text = reinterpret_cast<const char*>(file.Base() + place.strings + offset);
        length = static_cast<size_t>(found);
    }
    if (length > 1 && text[0] == '_') {
        ++text;
        --length;
    }
    if (length == 0 || nameSize == 0) return false;
    if (length > nameSize - 1) length = nameSize - 1;
    std::memcpy(name, text, length);
    name[length] = '\0';
    return true;
}

}  // namespace

bool FindNearestCoffSymbol(const PeImage& file, uint32_t rva, char* name, size_t nameSize,
                           uint32_t* distance) {
    if (file.NtHeaders() == nullptr || file.IsMemoryImage()) return false;
    TablePlace place;
    if (!PlaceTable(file, &place)) return false;
    uint32_t sectionStart = 0;
    const int32_t section = CodeSectionOf(file, rva, &sectionStart);
    if (section == 0) return false;
    const uint32_t offset = rva - sectionStart;
    bool found = false;
    CoffSymbol best{};
    uint32_t bestValue = 0;
    // Each pass moves past the symbol and its auxiliary records: at most count passes.
    uint32_t i = 0;
    while (i < place.count) {
        CoffSymbol symbol;
        if (!ReadSymbol(file, place.symbols + i * kCoffSymbolSize, &symbol)) return false;
        if (symbol.section == section && IsFunction(symbol) && symbol.value <= offset &&
            (!found || symbol.value > bestValue) && symbol.name[0] != '.') {
            best = symbol;
            bestValue = symbol.value;
            found = true;
        }
        i += 1u + symbol.auxCount;
    }
    if (!found || !CopyName(file, place, best, name, nameSize)) return false;
    *distance = offset - bestValue;
    return true;
}

}  // namespace zkexhand
