// The pure parts of knowing a module without trusting its header in memory or the loader's
// copy of its path: the identity check between a loaded image and a file, the table that turns
// a mapped file's native name into its DOS form, and the section search over a file's header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeMemory.h"
#include "image/TestImage.h"
#include "process/DevicePaths.h"
#include "process/ImageIdentity.h"
#include "process/LogicalAddress.h"

using namespace zkexhand;

namespace {

constexpr uint32_t kBase = 0x00400000;
constexpr uint32_t kStamp = 0x5F3A1B2C;

// A loaded image's header in fake memory, with two sections; the test then takes parts away.
struct LoadedHeader {
    FakeMemory memory;
    std::vector<uint8_t>* page = nullptr;
    TestImage image;
    LoadedHeader() {
        image.Put32(TestImage::kNtOffset + 8, kStamp);
        image.AddSection(0x1000, 0x400, std::vector<uint8_t>(0x200, 0x90));
        image.AddSection(0x2000, 0x600, std::vector<uint8_t>(0x100, 0x00));
        page = &memory.Map(kBase, TestImage::kHeadersSize);
        std::copy(image.Data(), image.Data() + TestImage::kHeadersSize, page->begin());
    }
};

}  // namespace

TEST(ImageIdentity, IsReadOnlyFromAWholeHeader) {
    struct Case {
        const char* what;
        uint32_t at;        // where the header is changed
        uint32_t value;     // the 32-bit value put there
        uint32_t mapBytes;  // how much of the header page is mapped (0: all of it)
        bool whole;
    };
    const Case kCases[] = {
        {"intact", 0, 0x00905A4D, 0, true},
        {"zeroed DOS signature", 0, 0, 0, false},
        {"zeroed PE signature", TestImage::kNtOffset, 0, 0, false},
        {"e_lfanew into nothing", 0x3C, 0x7FFF0000, 0, false},
        {"e_lfanew wrapping", 0x3C, 0xFFFFFFF0, 0, false},
        // Readable only in part: the signatures and file header there, SizeOfImage not.
        {"cut before SizeOfImage", 0, 0x00905A4D, TestImage::kOptionalOffset + 56, false},
        // SizeOfImage there, the section table's second entry not.
        {"cut inside the section table", 0, 0x00905A4D, TestImage::kSectionTable + 40 + 20, false},
        {"cut right after the section table", 0, 0x00905A4D, TestImage::kSectionTable + 80, true},
        // 0x7000 sections from 0x180 reach past the one mapped page.
        {"a section count past the mapping", TestImage::kNtOffset + 4, 0x7000014C, 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        LoadedHeader loaded;
        loaded.image.Put32(c.at, c.value);
        FakeMemory memory;
        const uint32_t bytes = c.mapBytes != 0 ? c.mapBytes : TestImage::kHeadersSize;
        std::vector<uint8_t>& page = memory.Map(kBase, bytes);
        std::copy(loaded.image.Data(), loaded.image.Data() + bytes, page.begin());
        ImageIdentity identity{0, 0};
        ASSERT_EQ(ReadLoadedIdentity(memory, kBase, &identity), c.whole);
        if (c.whole) {
            EXPECT_EQ(identity.timeDateStamp, kStamp);
            EXPECT_EQ(identity.sizeOfImage, 0x2100u);
        }
    }
    ImageIdentity identity;
    EXPECT_FALSE(ReadLoadedIdentity(FakeMemory(), kBase, &identity)) << "nothing mapped";
}

TEST(ImageIdentity, AFileIsTheLoadedImageOnlyWhenBothFieldsAgree) {
    const ImageIdentity image{kStamp, 0x64000};
    const ImageIdentity otherStamp{kStamp + 1, 0x64000};
    const ImageIdentity otherSize{kStamp, 0x65000};
    const ImageIdentity empty{0, 0};
    struct Case {
        const char* what;
        const ImageIdentity* inMemory;
        const ImageIdentity* loader;
        ImageIdentity file;
        bool same;
    };
    const Case kCases[] = {
        {"header in memory agrees", &image, nullptr, image, true},
        {"header in memory agrees, loader's record ignored", &image, &otherStamp, image, true},
        {"header in memory says another build", &otherStamp, &image, image, false},
        {"no header: the loader's record agrees", nullptr, &image, image, true},
        {"no header: another stamp on disk", nullptr, &image, otherStamp, false},
        {"no header: another size on disk", nullptr, &image, otherSize, false},
        {"nothing known of the image", nullptr, nullptr, image, false},
        {"a size of 0 proves nothing", nullptr, &empty, empty, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(IsLoadedImageFile(c.inMemory, c.loader, c.file), c.same);
    }
}

TEST(ImageIdentity, AFileWithoutPeHeadersHasNone) {
    TestImage image;
    image.Put32(TestImage::kNtOffset + 8, kStamp);
    ImageIdentity identity{0, 0};
    ASSERT_TRUE(ReadFileIdentity(PeImage(image.Data(), image.Size()), &identity));
    EXPECT_EQ(identity.timeDateStamp, kStamp);
    EXPECT_EQ(identity.sizeOfImage, TestImage::kHeadersSize);
    image.Put32(TestImage::kNtOffset, 0);
    EXPECT_FALSE(ReadFileIdentity(PeImage(image.Data(), image.Size()), &identity));
    EXPECT_FALSE(ReadFileIdentity(PeImage(image.Data(), 0x100), &identity)) << "cut short";
}

// The file's section table gives the logical address by the same rule as the header in memory.
TEST(FindFileSectionOffset, FollowsTheSectionRule) {
    LoadedHeader loaded;
    const PeImage file(loaded.image.Data(), loaded.image.Size());
    struct Case {
        uint32_t rva;
        bool found;
        uint32_t section, offset;
    };
    const Case kCases[] = {
        {0x1000, true, 1, 0},  {0x1200, true, 1, 0x200},                         // upper end included
        {0x1201, false, 0, 0}, {0x2080, true, 2, 0x80},  {0x0800, false, 0, 0},  // the headers
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.rva);
        SectionOffset where{0, 0};
        ASSERT_EQ(FindFileSectionOffset(file, c.rva, &where), c.found);
        if (!c.found) continue;
        EXPECT_EQ(where.section, c.section);
        EXPECT_EQ(where.offset, c.offset);
        // The same answer as the header in memory gives.
        SectionOffset inMemory{0, 0};
        ASSERT_TRUE(FindSectionOffset(reinterpret_cast<uintptr_t>(loaded.image.Data()),
                                      reinterpret_cast<uintptr_t>(loaded.image.Data()) + c.rva, &inMemory));
        EXPECT_EQ(inMemory.section, where.section);
        EXPECT_EQ(inMemory.offset, where.offset);
    }
    SectionOffset where{0, 0};
    EXPECT_FALSE(FindFileSectionOffset(PeImage(loaded.image.Data(), 0x100), 0x1000, &where)) << "no headers";
}

namespace {

std::u16string Dos(const DevicePathTable& table, const std::u16string& native, bool* found) {
    uint16_t path[kWidePathCapacity];
    size_t length = 0;
    *found = table.ToDosPath(reinterpret_cast<const uint16_t*>(native.data()), native.size(), path, &length);
    if (!*found) return u"";
    EXPECT_EQ(path[length], 0);
    return std::u16string(path, path + length);
}

void Add(DevicePathTable& table, char letter, const std::u16string& name) {
    ASSERT_TRUE(table.Add(letter, reinterpret_cast<const uint16_t*>(name.data()), name.size()));
}

}  // namespace

TEST(DevicePathTable, TurnsNativeNamesIntoDosPaths) {
    DevicePathTable table;
    Add(table, 'C', u"\\Device\\HarddiskVolume1");
    Add(table, 'D', u"\\Device\\HarddiskVolume10");
    Add(table, 'E', u"\\Device\\CdRom0");
    const std::u16string longest(kWidePathCapacity - 4, u'a');  // "C:\" and the terminator
    struct Case {
        std::u16string native;
        bool found;
        std::u16string dos;
    };
    const Case kCases[] = {
        {u"\\Device\\HarddiskVolume1\\app\\host.exe", true, u"C:\\app\\host.exe"},
        // A device's name whole: "Volume1" is not the start of "Volume10".
        {u"\\Device\\HarddiskVolume10\\lib\\a.dll", true, u"D:\\lib\\a.dll"},
        {u"\\device\\harddiskvolume1\\x.dll", true, u"C:\\x.dll"},  // the object manager ignores case
        {u"\\Device\\CdRom0\\setup.exe", true, u"E:\\setup.exe"},
        {u"\\??\\Z:\\work\\host.exe", true, u"Z:\\work\\host.exe"},  // Wine's form
        {u"\\??\\UNC\\server\\share\\b.dll", true, u"\\\\server\\share\\b.dll"},
        {u"\\Device\\Mup\\server\\share\\b.dll", true, u"\\\\server\\share\\b.dll"},
        {u"\\Device\\Mup\\", false, u""},
        {u"\\Device\\HarddiskVolume1\\" + longest, true, u"C:\\" + longest},
        // Not a path this table can name.
        {u"\\Device\\HarddiskVolume1\\" + longest + u"b", false, u""},  // one unit too long
        {u"\\Device\\HarddiskVolume2\\app\\host.exe", false, u""},      // no drive for the volume
        {u"\\Device\\HarddiskVolume1", false, u""},                     // the volume, no file
        {u"\\Device\\HarddiskVolume1\\", false, u""},
        {u"\\Device\\HarddiskVolume1x\\a.dll", false, u""},
        {u"\\??\\Z:", false, u""},
        {u"\\??\\Z:\\", false, u""},
        {u"\\??\\1:\\a.dll", false, u""},
        {u"\\??\\UNC\\", false, u""},
        {u"host.exe", false, u""},
        {u"C:\\app\\host.exe", false, u""},  // already DOS: the system never names a mapping so
        {u"", false, u""},
        {std::u16string(u"\\??\\Z:\\a\0b.dll", 14), false, u""},  // a NUL inside
        {std::u16string(600, u'\\'), false, u""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.native.begin(), c.native.end()));
        bool found = false;
        const std::u16string dos = Dos(table, c.native, &found);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(dos, c.dos);
    }
}

TEST(DevicePathTable, RecordsOnlyLettersAndNamesThatFit) {
    DevicePathTable table;
    const std::u16string name = u"\\Device\\HarddiskVolume1";
    const auto* units = reinterpret_cast<const uint16_t*>(name.data());
    EXPECT_FALSE(table.Add('a', units, name.size())) << "upper case only";
    EXPECT_FALSE(table.Add('[', units, name.size()));
    EXPECT_FALSE(table.Add('C', units, 0));
    const std::u16string tooLong(DevicePathTable::kNameCapacity, u'x');
    EXPECT_FALSE(table.Add('C', reinterpret_cast<const uint16_t*>(tooLong.data()), tooLong.size()));
    bool found = true;
    Dos(table, u"\\Device\\HarddiskVolume1\\a.dll", &found);
    EXPECT_FALSE(found) << "nothing was recorded";
    // A later name for a letter replaces the earlier; Clear forgets them all.
    Add(table, 'C', u"\\Device\\HarddiskVolume3");
    Add(table, 'C', name);
    EXPECT_EQ(Dos(table, u"\\Device\\HarddiskVolume1\\a.dll", &found), u"C:\\a.dll");
    Dos(table, u"\\Device\\HarddiskVolume3\\a.dll", &found);
    EXPECT_FALSE(found);
    table.Clear();
    Dos(table, u"\\Device\\HarddiskVolume1\\a.dll", &found);
    EXPECT_FALSE(found);
}
