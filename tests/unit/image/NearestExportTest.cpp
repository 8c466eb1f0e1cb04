#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestImage.h"
#include "image/PeImage.h"

using namespace zkexhand;

namespace {

constexpr uint32_t kExportRva = 0x2000;

// Code at 0x1000-0x1FFF and exports at 0x2000, each section's raw bytes at its RVA, so an
// export's address in the view is Base + RVA as it would be in a loaded image.
TestImage ExportImage(const std::vector<uint32_t>& functions, const std::vector<std::string>& names,
                      const std::vector<uint16_t>& ordinals) {
    TestImage image;
    image.AddSection(0x1000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC));
    const std::vector<uint8_t> exports = ExportSection(kExportRva, functions, names, ordinals);
    image.AddSection(kExportRva, kExportRva, exports);
    image.SetDirectory(kImageDirectoryEntryExport, kExportRva, static_cast<uint32_t>(exports.size()));
    return image;
}

struct Found {
    bool ok;
    std::string name;
    uintptr_t distance;
};

Found Nearest(const TestImage& bytes, uint32_t rva) {
    const PeImage image(bytes.Data(), bytes.Size());
    const char* name = nullptr;
    const void* entry = nullptr;
    const uintptr_t address = reinterpret_cast<uintptr_t>(bytes.Data()) + rva;
    const bool ok = image.FindNearestExport(address, &name, &entry);
    if (!ok) {
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(entry, nullptr);
        return {false, "", 0};
    }
    return {true, name, address - reinterpret_cast<uintptr_t>(entry)};
}

// The address table is not in name order: each name's ordinal picks its entry.
// Alpha -> 0x1000, Beta -> 0x1020, Gamma -> 0x1040.
TestImage ShuffledExports() {
    return ExportImage({0x1040, 0x1000, 0x1020}, {"Alpha", "Beta", "Gamma"}, {1, 2, 0});
}

}  // namespace

TEST(FindNearestExport, TakesTheNearestNamedExportStrictlyBelow) {
    const TestImage bytes = ShuffledExports();
    struct Case {
        uint32_t rva;
        bool found;
        const char* name;
        uintptr_t distance;
    };
    constexpr Case kCases[] = {
        {0x1030, true, "Beta", 0x10},  // 0x10 after Beta, 0x30 after Alpha
        {0x1040, true, "Beta", 0x20},  // at Gamma's own entry: the one below
        {0x1001, true, "Alpha", 1},     {0x1041, true, "Gamma", 1},
        {0x1FFF, true, "Gamma", 0xFBF},  // no upper bound on the distance
        {0x1000, false, "", 0},          // at the lowest export
        {0x0FFF, false, "", 0},          // below every export
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.rva);
        const Found found = Nearest(bytes, c.rva);
        EXPECT_EQ(found.ok, c.found);
        EXPECT_EQ(found.name, c.name);
        EXPECT_EQ(found.distance, c.distance);
    }
}

TEST(FindNearestExport, TwoNamesForOneEntryGoToTheFirstInNameOrder) {
    // Aa and Cc share 0x1010; Bb has 0x1000.
    EXPECT_EQ(Nearest(ExportImage({0x1000, 0x1010}, {"Aa", "Bb", "Cc"}, {1, 0, 1}), 0x1018).name, "Aa");
    // Bb and Cc share 0x1010: Bb comes first.
    EXPECT_EQ(Nearest(ExportImage({0x1000, 0x1010}, {"Aa", "Bb", "Cc"}, {0, 1, 1}), 0x1018).name, "Bb");
}

TEST(FindNearestExport, PassesOverNamesThatLeadNowhere) {
    // Beta's ordinal 3 is past NumberOfFunctions; Gamma's entry lies in no section; the
    // nearest usable name below 0x1030 is then Alpha.
    TestImage bytes = ExportImage({0x1000, 0x9000, 0x1020}, {"Alpha", "Beta", "Gamma"}, {0, 3, 1});
    EXPECT_EQ(Nearest(bytes, 0x1030).name, "Alpha");
    // A name without its terminator inside the view is no name: the last byte of the file
    // is made the only byte of Gamma's name.
    TestImage cut = ExportImage({0x1000, 0x1010, 0x1020}, {"Alpha", "Beta", "Gamma"}, {0, 1, 2});
    const uint32_t namesAt = kExportRva + 40 + 12;
    cut.Put32(namesAt + 8, cut.Size() - 1);
    cut.Bytes().back() = 'G';
    EXPECT_EQ(Nearest(cut, 0x1030).name, "Beta");
}

TEST(FindNearestExport, RefusesDirectoriesItCannotUse) {
    struct Case {
        const char* what;
        uint32_t field;  // offset in the export directory; 0xFF: no directory at all
        uint32_t value;
    };
    constexpr Case kCases[] = {
        {"no export directory", 0xFF, 0},
        {"NumberOfNames 0", 24, 0},
        {"NumberOfNames 0x80000000", 24, 0x80000000},
        {"NumberOfNames 0xFFFFFFFF", 24, 0xFFFFFFFF},
        {"AddressOfFunctions in no section", 28, 0x8000},
        {"AddressOfNames in no section", 32, 0x10},
        {"AddressOfNameOrdinals past every section", 36, 0xFFFFFFF0},
        {"NumberOfFunctions 0", 20, 0},
        {"NumberOfFunctions 0x80000000 (negative)", 20, 0x80000000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TestImage bytes = ShuffledExports();
        if (c.field == 0xFF)
            bytes.SetDirectory(kImageDirectoryEntryExport, 0, 0);
        else
            bytes.Put32(kExportRva + c.field, c.value);
        EXPECT_FALSE(Nearest(bytes, 0x1030).ok);
    }
}

TEST(FindNearestExport, ClearsOutputsOnceTheDirectoryIsRead) {
    TestImage bytes = ShuffledExports();
    bytes.Put32(kExportRva + 24, 0);  // NumberOfNames
    const PeImage image(bytes.Data(), bytes.Size());
    const char* name = "stale";
    const void* entry = bytes.Data();
    EXPECT_FALSE(image.FindNearestExport(reinterpret_cast<uintptr_t>(bytes.Data()) + 0x1030, &name, &entry));
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(entry, nullptr);
}

TEST(FindNearestExport, HugeNameCountEndsAtTheViewAndKeepsWhatItFound) {
    // Slots past the three real names read whatever follows the tables, lead nowhere and
    // are passed over, until a read past the end of the file ends the scan.
    TestImage bytes = ExportImage({0x1000, 0x1010, 0x1020}, {"Alpha", "Beta", "Gamma"}, {0, 1, 2});
    bytes.Put32(kExportRva + 24, 0x7FFFFFFF);
    EXPECT_EQ(Nearest(bytes, 0x1018).name, "Beta");
}
