/*
 * Tests the text written for one loaded module: its base, size, ids and path on the first line,
 * then notes on its PDB and version. Rsds makes the bytes of a CodeView record, LoadImage places
 * them behind a debug directory in an image mapped into fake memory, and Lines reads the headers
 * back from that memory and returns the text. Head builds the expected first line from constants
 * of its own, so a new time stamp or image size in LoadImage has to be repeated in kIds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "TestSink.h"
#include "image/TestImage.h"
#include "process/FakeMemory.h"
#include "report/ModuleList.h"

using namespace zkexhand;

namespace {

constexpr uint32_t kBase = 0x10000000;
constexpr uint32_t kDebugRva = 0x1000;   // the debug directory
// Lies 0x40 bytes after the directory in the same section, clear of the directory's single 28-byte
// entry. Since the section has 0x1000 bytes, a record may be at most 0xFC0 bytes long.
constexpr uint32_t kRecordRva = 0x1040;  // the CodeView record

// Lays out the signature, the GUID bytes A0 to AF, the age 3 in little-endian order and then the
// name just as given. No terminator is added, so a caller that wants one passes it with an
// explicit length, as in std::string("lib.pdb\0", 8).
std::vector<uint8_t> Rsds(const std::string& nameBytes) {
    std::vector<uint8_t> bytes = {'R', 'S', 'D', 'S'};
    for (uint8_t i = 0; i < 16; ++i) bytes.push_back(static_cast<uint8_t>(0xA0 + i));
    bytes.insert(bytes.end(), {3, 0, 0, 0});
    bytes.insert(bytes.end(), nameBytes.begin(), nameBytes.end());
    return bytes;
}

// An image loaded at kBase with a time stamp, a debug directory of one entry whose data is
// record (SizeOfData: claimed, or the record's size), and SizeOfImage 0x2000.
// A constructor, not an aggregate: GCC 12 at -O3 warns, falsely, that the cleanup of a case
// table of aggregates (run when a later case's initialiser throws) destroys a vector not yet made.
struct ImageLayout {
    ImageLayout(std::vector<uint8_t> bytes, int64_t claimedSize = -1, uint32_t sizeOfDirectory = 28)
        : record(std::move(bytes)), claimed(claimedSize), directorySize(sizeOfDirectory) {}
    std::vector<uint8_t> record;
    // A negative value stands for the record's own size. The type is wider than the 32-bit field,
    // so each size the field can hold can still be claimed.
    int64_t claimed;
    uint32_t directorySize;
};

FakeMemory LoadImage(const ImageLayout& layout) {
    TestImage image;
    // The time stamp follows the 4-byte PE signature and two 2-byte fields of the file header,
    // hence the 8.
    image.Put32(TestImage::kNtOffset + 8, 0x5F3A1B2C);  // TimeDateStamp
    std::vector<uint8_t> data(0x1000, 0);
    const uint32_t size = layout.claimed >= 0 ? static_cast<uint32_t>(layout.claimed)
                                              : static_cast<uint32_t>(layout.record.size());
    // The last word, the record's position in the file, stays 0: the record is found through its
    // address in the loaded image.
    const uint32_t entry[7] = {0, 0, 0, 2, size, kRecordRva, 0};  // Type 2: CodeView
    std::memcpy(data.data(), entry, sizeof(entry));
    std::copy(layout.record.begin(), layout.record.end(), data.begin() + (kRecordRva - kDebugRva));
    image.AddSection(kDebugRva, 0x400, data);
    // Directory 6 is the debug directory. With a size of 0 its address is still set, so the case
    // without a directory rests on the size alone.
    image.SetDirectory(6, kDebugRva, layout.directorySize);
    FakeMemory memory;
    std::vector<uint8_t>& mapped = memory.Map(kBase, 0x2000);
    std::copy(image.Data(), image.Data() + TestImage::kHeadersSize, mapped.begin());
    // The section goes to its RVA and not to its file offset 0x400, because the memory shows the
    // image as the loader lays it out.
    std::copy(data.begin(), data.end(), mapped.begin() + kDebugRva);
    return memory;
}

// Headers that could not be read are passed on as null, which is what gives the line with the
// question mark.
std::string Lines(const FakeMemory& memory, const PeFixedFileInfo* version = nullptr) {
    StringSink sink;
    LineWriter writer(sink);
    ModuleHeaders headers;
    const bool read = ReadModuleHeaders(memory, kBase, &headers);
    WriteModuleLines(writer, kBase, R"(C:\app\lib.dll)", read ? &headers : nullptr, version);
    return sink.Text();
}

// The third column is the time stamp 5F3A1B2C followed directly by the image size 2000 in
// hexadecimal.
const char kIds[] = "10000000  00002000  5F3A1B2C2000      ";
// The first three GUID fields are little-endian numbers, so bytes A0 A1 A2 A3 print as A3A2A1A0,
// while the last eight bytes keep their order. The age 3 follows without padding.
const char kDebugId[] = "A3A2A1A0A5A4A7A6A8A9AAABACADAEAF3";

// The id column is 40 wide, so debugId must not be longer, or the unsigned subtraction wraps
// around.
std::string Head(const std::string& debugId) {
    return kIds + debugId + std::string(40 - debugId.size(), ' ') + "  C:\\app\\lib.dll\r\n";
}

}  // namespace

TEST(ModuleList, IdsPdbAndNotesFromTheHeadersInMemory) {
    struct Case {
        const char* what;
        ImageLayout layout;
        std::string expected;
    };
    // Changing the last letter of the signature turns RSDS into RSD0, with all other bytes left as
    // they were.
    std::vector<uint8_t> other = Rsds(std::string("lib.pdb\0", 8));
    other[3] = '0';
    // A claimed size of 12 ends inside the 24 bytes of signature, GUID and age, so no id is
    // printed. In the case without a terminator the bytes after the record are zero; only a reader
    // that stops at the record's size, 24 + 7 = 31, notices that the name has no end.
    const Case cases[] = {
        {"a record naming its PDB",
         {Rsds(std::string("lib.pdb\0", 8))},
         Head(kDebugId) + "    PDB lib.pdb\r\n"},
        {"a record with an empty name", {Rsds(std::string("\0", 1))}, Head(kDebugId)},
        {"a name without terminator",
         {Rsds("lib.pdb")},
         Head(kDebugId) + "    PDB lib.pdb\r\n    (PDB name not terminated)\r\n"},
        {"a record shorter than its header",
         {Rsds(std::string("lib.pdb\0", 8)), 12},
         Head("-") + "    (CodeView record too short: 12 bytes)\r\n"},
        {"an older CodeView form", {other}, Head("-") + "    (CodeView record without a GUID)\r\n"},
        {"no debug directory", {Rsds(std::string("lib.pdb\0", 8)), -1, 0}, Head("-")},
        // The directory claims millions of entries; the first one is read.
        {"a directory too large",
         {Rsds(std::string("lib.pdb\0", 8)), -1, 0xFFFFFFF0},
         Head(kDebugId) + "    PDB lib.pdb\r\n"},
        // The record's size runs past SizeOfImage: only what lies inside the image is read.
        {"a size past the image",
         {Rsds(std::string("lib.pdb\0", 8)), 0x7FFFFFFF},
         Head(kDebugId) + "    PDB lib.pdb\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Lines(LoadImage(c.layout)), c.expected);
    }
}

TEST(ModuleList, OverwrittenHeadersGiveTheQuestionMarkLine) {
    // These are the DOS signature, the PE signature and the field at 0x3C that holds the offset of
    // the PE header. The offset 0xFFFFFF00 added to kBase in 32 bits wraps to 0x0FFFFF00, which is
    // below the image.
    for (const uint32_t at : {0u, TestImage::kNtOffset, 0x3Cu}) {
        SCOPED_TRACE(at);
        FakeMemory memory = LoadImage({Rsds(std::string("\0", 1))});
        memory.PutWord(kBase + at, at == 0x3C ? 0xFFFFFF00 : 0x12345678);
        EXPECT_EQ(Lines(memory), "10000000  ?  C:\\app\\lib.dll\r\n");
    }
    FakeMemory unmapped;
    EXPECT_EQ(Lines(unmapped), "10000000  ?  C:\\app\\lib.dll\r\n");
}

TEST(ModuleList, VersionLineFromTheFixedInformation) {
    PeFixedFileInfo version = {};
    // Each word holds two parts, the high half first: 0x00020003 gives 2.3 and 0x0004FFFF gives
    // 4.65535.
    version.dwFileVersionMS = 0x00020003;
    version.dwFileVersionLS = 0x0004FFFF;
    EXPECT_EQ(Lines(LoadImage({Rsds(std::string("lib.pdb\0", 8))}), &version),
              Head(kDebugId) + "    PDB lib.pdb\r\n    Version 2.3.4.65535\r\n");
}
