#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZkeFiles.h"
#include "image/PeImage.h"
#include "image/TestImage.h"
#include "triage/BuildIds.h"

using namespace zkexhand;

namespace {

// A debug directory at RVA 0x1000 (file offset 0x400) with the given CodeView records, each
// entry pointing at its record's bytes after the directory.
std::string ImageWithRecords(const std::vector<std::vector<uint8_t>>& records) {
    // The directory's 28-byte entries come first and the records follow without padding. With two
    // records the directory takes 56 bytes, so the first record is at file offset 0x438 and RVA
    // 0x1038.
    const uint32_t entries = static_cast<uint32_t>(records.size());
    std::vector<uint8_t> data(28 * entries);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t size = static_cast<uint32_t>(records[i].size());
        // Must be computed before the record is appended, while data.size() is still the place
        // where it will start.
        const uint32_t fileOffset = 0x400 + static_cast<uint32_t>(data.size());
        const uint32_t fields[7] = {0, 0, 0, 2 /* CodeView */, size, 0x1000 + fileOffset - 0x400, fileOffset};
        std::memcpy(&data[28 * i + 4], &fields[1], 24);
        data.insert(data.end(), records[i].begin(), records[i].end());
    }
    TestImage image;
    image.AddSection(0x1000, 0x400, data);
    // Directory number 6 is the debug directory. Its size covers the entries alone, not the
    // records after them.
    image.SetDirectory(6, 0x1000, 28 * entries);
    return std::string(image.Bytes().begin(), image.Bytes().end());
}

// Layout: signature, 16 GUID bytes A0 to AF, the age in little-endian order, then the name.
// Without the terminator, only the size in the directory entry tells where the name ends.
std::vector<uint8_t> Rsds(uint32_t age, const std::string& name, bool terminated = true) {
    std::vector<uint8_t> record = {'R', 'S', 'D', 'S'};
    for (uint8_t b = 0; b < 16; ++b) record.push_back(static_cast<uint8_t>(0xA0 + b));
    for (int i = 0; i < 4; ++i) record.push_back(static_cast<uint8_t>(age >> (8 * i)));
    record.insert(record.end(), name.begin(), name.end());
    if (terminated) record.push_back(0);
    return record;
}

}  // namespace

// The debug id is the one the report's Modules section writes: GUID fields as numbers, then
// the age in upper-case hex, so that a file's id and the report's read alike in messages.
TEST(BuildIds, ReadTheCodeViewRecordAsTheReportWritesItsId) {
    TempFolder folder("build-ids");
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> records;
        bool found;
        const char* debugId;
        const char* pdb;
    };
    const std::vector<uint8_t> nb10 = {'N', 'B', '1', '0', 0, 0, 0, 0, 0, 0, 0, 0,
                                       0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> cutShort = Rsds(1, "");
    // The fixed part takes 24 bytes, and the age starts at byte 20, so 22 bytes cut it in half.
    cutShort.resize(22);
    // The first three GUID fields are little-endian numbers: bytes A0 A1 A2 A3 print as A3A2A1A0,
    // then A5A4 and A7A6, while A8 to AF keep their order. The age follows without leading zeros.
    const Case cases[] = {
        {"age 0x1A",
         {Rsds(0x1A, "C:\\build\\Host.pdb")},
         true,
         "A3A2A1A0A5A4A7A6A8A9AAABACADAEAF1A",
         "C:\\build\\Host.pdb"},
        {"an older record first",
         {nb10, Rsds(1, "Host.pdb")},
         true,
         "A3A2A1A0A5A4A7A6A8A9AAABACADAEAF1",
         "Host.pdb"},
        {"a name to the record's end",
         {Rsds(2, "Host.pdb", false)},
         true,
         "A3A2A1A0A5A4A7A6A8A9AAABACADAEAF2",
         "Host.pdb"},
        {"no name", {Rsds(0xABCDEF, "")}, true, "A3A2A1A0A5A4A7A6A8A9AAABACADAEAFABCDEF", ""},
        {"only an older record", {nb10}, false, "", ""},
        {"a record too short for the age", {cutShort}, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.Write("Host.exe", ImageWithRecords(c.records));
        PeImage image(path.c_str());
        ASSERT_NE(image.NtHeaders(), nullptr);
        CodeViewIds ids;
        EXPECT_EQ(ReadCodeViewIds(image, &ids), c.found);
        // Compared in the failing cases too: when no id is found, both strings must still be
        // empty.
        EXPECT_EQ(ids.debugId, c.debugId);
        EXPECT_EQ(ids.pdbName, c.pdb);
    }
}
