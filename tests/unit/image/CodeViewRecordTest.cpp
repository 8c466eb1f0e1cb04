/*
 * Builds CodeView debug records and version resource blocks byte by byte in memory and checks what
 * the parsers make of sound, cut and altered ones. Record feeds ParseCodeViewRecord, whose filled
 * CodeViewInfo then goes to FormatDebugId. VersionRoot feeds FindFixedFileInfo in the same way. No
 * fixture file is read, so each case differs from a sound block only in the bytes its test
 * changes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/CodeViewRecord.h"
#include "image/FixedVersion.h"

using namespace zkexhand;

namespace {

// "RSDS", a GUID whose fields read 0x11223344, 0x5566, 0x7788, then 99 AA BB CC DD EE FF 00,
// the age and the name's bytes as given.
std::vector<uint8_t> Record(uint32_t age, const std::string& name) {
    std::vector<uint8_t> bytes = {'R',  'S',  'D',  'S',  0x44, 0x33, 0x22, 0x11, 0x66, 0x55,
                                  0x88, 0x77, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
    // Low byte first, whatever the host's order: 0x1A becomes 1A 00 00 00 at offsets 20 to 23, and
    // the name starts at 24.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(age >> (8 * i)));
    // No terminator is added: a caller that wants one passes it inside name, with an explicit
    // length so that std::string keeps the zero.
    bytes.insert(bytes.end(), name.begin(), name.end());
    return bytes;
}

}  // namespace

TEST(CodeViewRecord, ReadsGuidAgeAndNameOrSaysWhatIsWrong) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        CodeViewStatus status;
        const char* pdb;
    };
    std::vector<uint8_t> other = Record(1, std::string("x.pdb\0", 6));
    other[3] = '0';  // "RSD0"
    // With no name the record is its 24-byte header alone (4 + 16 + 4); one byte less makes it too
    // short rather than unterminated.
    std::vector<uint8_t> header23 = Record(1, "");
    header23.pop_back();
    const Case cases[] = {
        {"a named record", Record(2, std::string("Fixture.pdb\0", 12)), CodeViewStatus::Ok, "Fixture.pdb"},
        {"an empty name, as ld --build-id writes", Record(1, std::string("\0", 1)), CodeViewStatus::Ok, ""},
        {"bytes after the terminator", Record(1, std::string("a.pdb\0zz", 8)), CodeViewStatus::Ok, "a.pdb"},
        {"no terminator", Record(1, "a.pdb"), CodeViewStatus::Unterminated, "a.pdb"},
        {"no name at all", Record(1, ""), CodeViewStatus::Unterminated, ""},
        {"shorter than its header", header23, CodeViewStatus::TooShort, ""},
        {"empty", {}, CodeViewStatus::TooShort, ""},
        {"another signature", other, CodeViewStatus::NotRsds, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each case, since the name is compared after failures too and one left by an
        // earlier case would mislead.
        CodeViewInfo info;
        EXPECT_EQ(ParseCodeViewRecord(c.bytes.data(), c.bytes.size(), &info), c.status);
        EXPECT_STREQ(info.pdb, c.pdb);
    }
}

TEST(CodeViewRecord, DebugIdIsTheGuidAsNumbersThenTheAgeInHex) {
    const std::vector<uint8_t> bytes = Record(0x1A, std::string("\0", 1));
    CodeViewInfo info;
    ASSERT_EQ(ParseCodeViewRecord(bytes.data(), bytes.size(), &info), CodeViewStatus::Ok);
    char id[kDebugIdCapacity];
    FormatDebugId(info, id);
    EXPECT_STREQ(id,
                 "1122334455667788"
                 "99AABBCCDDEEFF00"
                 "1A");
    // 32 GUID digits and the 8 of FFFFFFFF make 40 characters, one less than the capacity, which
    // also counts the terminator.
    info.age = 0xFFFFFFFF;  // the longest id fits its buffer
    FormatDebugId(info, id);
    EXPECT_EQ(std::string(id).size(), kDebugIdCapacity - 1);
}

TEST(CodeViewRecord, LongNamesAreCutToTheBuffer) {
    // Must stay longer than kPdbNameCapacity - 1, or nothing would be cut.
    const std::string name(400, 'n');
    const std::vector<uint8_t> bytes = Record(1, name + std::string("\0", 1));
    CodeViewInfo info;
    EXPECT_EQ(ParseCodeViewRecord(bytes.data(), bytes.size(), &info), CodeViewStatus::Ok);
    EXPECT_EQ(std::string(info.pdb), name.substr(0, kPdbNameCapacity - 1));
}

namespace {

// A version block's root: wLength, wValueLength, wType, "VS_VERSION_INFO" in UTF-16, padding
// and the fixed information with the file version 1.2.3.4.
std::vector<uint8_t> VersionRoot(uint16_t valueLength = 52) {
    std::vector<uint8_t> block = {0x00, 0x01, static_cast<uint8_t>(valueLength), 0, 0, 0};
    for (const char c : std::string("VS_VERSION_INFO\0", 16)) {
        block.push_back(static_cast<uint8_t>(c));
        block.push_back(0);
    }
    // 6 bytes of header and 32 of key end at 38; the value starts at the next multiple of four.
    block.resize(40, 0);
    const uint32_t fixed[13] = {0xFEEF04BD, 0x10000, 0x00010002, 0x00030004};
    for (const uint32_t word : fixed)
        for (int i = 0; i < 4; ++i) block.push_back(static_cast<uint8_t>(word >> (8 * i)));
    return block;
}

}  // namespace

TEST(FixedVersion, FindsTheRootValueOnlyWhereTheBlockHoldsIt) {
    PeFixedFileInfo info;
    std::vector<uint8_t> block = VersionRoot();
    ASSERT_TRUE(FindFixedFileInfo(block.data(), block.size(), &info));
    EXPECT_EQ(info.dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(info.dwFileVersionLS, 0x00030004u);
    // The block is 40 + 52 = 92 bytes, so 91 cuts the value's last byte.
    EXPECT_FALSE(FindFixedFileInfo(block.data(), block.size() - 1, &info));
    EXPECT_FALSE(FindFixedFileInfo(VersionRoot(0).data(), block.size(), &info));
    block[8] = 'X';  // another key
    EXPECT_FALSE(FindFixedFileInfo(block.data(), block.size(), &info));
    block = VersionRoot();
    // Clears the low byte of 0xFEEF04BD, leaving 0xFEEF0400.
    block[40] = 0;  // no signature
    EXPECT_FALSE(FindFixedFileInfo(block.data(), block.size(), &info));
}
