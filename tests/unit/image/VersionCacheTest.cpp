/*
 * Checks the version record, the cache that holds records by path, and the function that reads a
 * module's version through the cache. Records are made with a number that can be recognised later,
 * inserted under a path and looked up again. The last test writes a module to disk, reads it once,
 * deletes it and reads it again, which can succeed only from the cache. Each fixture has its own
 * cache, emptied after the test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "TestImage.h"
#include "base/CrashHeap.h"
#include "image/ReadModuleVersion.h"
#include "image/VersionCache.h"

using namespace zkexhand;

namespace {

// The number goes into both the fixed info and a string, so a test can tell whether both parts
// came from the same insert.
VersionRecord RecordWithVersion(uint32_t fileVersion) {
    VersionRecord record;
    PeFixedFileInfo info = {};
    info.dwSignature = kFixedFileInfoSignature;
    info.dwFileVersionMS = fileVersion;
    record.SetFixedInfo(info);
    // EXPECT is used because ASSERT returns without a value, which this function cannot do.
    EXPECT_TRUE(record.Append("FileVersion", std::to_string(fileVersion).c_str()));
    return record;
}

class VersionCacheTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(CrashHeapCreate()); }
    // The records are released here, so a test that stops at a failed ASSERT leaves none behind in
    // its cache.
    void TearDown() override { cache.ReleaseAll(); }
    VersionCache cache;
};

}  // namespace

TEST_F(VersionCacheTest, FindsPathsInAnyLetterCase) {
    // Inserted out of order so both subtrees are used.
    const char* const paths[] = {R"(C:\m\b.dll)", R"(C:\m\a.dll)", R"(C:\m\c.dll)", R"(C:\m\aa.dll)"};
    for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(cache.Insert(paths[i], RecordWithVersion(i)));
    for (uint32_t i = 0; i < 4; ++i) {
        std::string upper = paths[i];
        // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
        // first.
        for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        const VersionRecord* found = cache.Find(upper.c_str());
        ASSERT_NE(found, nullptr) << upper;
        EXPECT_EQ(found->FixedInfo().dwFileVersionMS, i);
    }
    EXPECT_EQ(cache.Find(R"(C:\m\d.dll)"), nullptr);
}

TEST_F(VersionCacheTest, SecondInsertForAPathKeepsOneNodeWithTheLaterRecord) {
    ASSERT_TRUE(cache.Insert(R"(C:\m\a.dll)", RecordWithVersion(1)));
    ASSERT_TRUE(cache.Insert(R"(C:\M\A.DLL)", RecordWithVersion(2)));
    // A second node would hang below the first, where Find never looks.
    const VersionRecord* found = cache.Find(R"(c:\m\a.dll)");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->FixedInfo().dwFileVersionMS, 2u);
    // One key and one value: the later record replaces the first, and their strings are not joined
    // to make four.
    ASSERT_EQ(found->StringCount(), 2u);
    EXPECT_STREQ(found->String(1), "2");
}

TEST_F(VersionCacheTest, HoldsPathsOfUpTo259Characters) {
    const std::string base(258, 'x');
    // With the terminator each path takes 260 characters. They differ in the last place alone, so
    // storing or comparing one character less would make them one entry.
    const std::string a = base + "a", b = base + "b";  // 259 each, differing in the last one
    ASSERT_TRUE(cache.Insert(a.c_str(), RecordWithVersion(1)));
    ASSERT_TRUE(cache.Insert(b.c_str(), RecordWithVersion(2)));
    EXPECT_EQ(cache.Find(a.c_str())->FixedInfo().dwFileVersionMS, 1u);
    EXPECT_EQ(cache.Find(b.c_str())->FixedInfo().dwFileVersionMS, 2u);
    // Longer paths are never held, so two that share 259 characters cannot share a record.
    const std::string longer = a + "z";
    EXPECT_FALSE(cache.Insert(longer.c_str(), RecordWithVersion(3)));
    EXPECT_EQ(cache.Find(longer.c_str()), nullptr);
    // The refused insert must not have touched the record of the path that forms its beginning.
    EXPECT_EQ(cache.Find(a.c_str())->FixedInfo().dwFileVersionMS, 1u);
}

TEST(VersionRecord, CopiesAreDeepAndPairsStayWhole) {
    ASSERT_TRUE(CrashHeapCreate());
    VersionRecord* original = NewVersionRecord();
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(original->StringCount(), 0u);
    EXPECT_FALSE(original->HasFixedInfo());
    ASSERT_TRUE(original->Append("ProductName", "Tool"));
    ASSERT_TRUE(original->Append("Comments", ""));
    // A null value is refused whole: the count of 4 below shows that the key was not left behind
    // without a value. An empty value, as above, is accepted.
    EXPECT_FALSE(original->Append("Key", nullptr));
    VersionRecord* copy = CopyVersionRecord(*original);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->String(0), original->String(0));
    // Released before the copy is read, so strings shared between the two would show up here.
    ReleaseVersionRecord(original);
    ASSERT_EQ(copy->StringCount(), 4u);
    EXPECT_STREQ(copy->String(0), "ProductName");
    EXPECT_STREQ(copy->String(1), "Tool");
    EXPECT_STREQ(copy->String(3), "");
    EXPECT_EQ(copy->String(4), nullptr);
    // Assigns the record to itself; an assignment that dropped the old strings before copying
    // would lose them.
    VersionRecord& self = *copy;
    self = *copy;
    EXPECT_STREQ(copy->String(1), "Tool");
    // Starts at 2 because two pairs are already in, so the loop fills the record exactly.
    for (uint32_t i = 2; i < VersionRecord::kMaxStrings / 2; ++i) EXPECT_TRUE(copy->Append("k", "v"));
    EXPECT_FALSE(copy->Append("k", "v")) << "room for one pair per key and no more";
    EXPECT_EQ(copy->StringCount(), VersionRecord::kMaxStrings);
    ReleaseVersionRecord(copy);
}

TEST_F(VersionCacheTest, ReadModuleVersionAnswersARepeatedPathWithoutTheFile) {
    // A module whose only version resource is 0x40 zero bytes: no root value, so the
    // record is empty, but it is a record and it is cached.
    SectionBytes tree(0x100);
    // A directory with one entry takes 16 + 8 = 0x18 bytes, so the three levels lie at 0, 0x18 and
    // 0x30 and the data entry at 0x48. Its RVA 0x1080 is offset 0x80 of the section, where the
    // zero bytes are.
    tree.Directory(0, 0, 1);
    tree.Entry(0, 0, kResourceTypeVersion, kImageResourceDataIsDirectory | 0x18);
    tree.Directory(0x18, 0, 1);
    tree.Entry(0x18, 0, 1, kImageResourceDataIsDirectory | 0x30);
    tree.Directory(0x30, 0, 1);
    tree.Entry(0x30, 0, 0x0409, 0x48);
    tree.DataEntry(0x48, 0x1080, 0x40);
    TestImage image;
    image.AddSection(0x1000, 0x400, tree.Bytes());
    image.SetDirectory(kImageDirectoryEntryResource, 0x1000, 0x100);
    const char* const path = "ZkeVersionCacheProbe.dll";
    FILE* file = std::fopen(path, "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(image.Data(), 1, image.Size(), file), image.Size());
    // Closed before the read, so that all buffered bytes are in the file.
    std::fclose(file);

    VersionRecord* record = nullptr;
    ASSERT_TRUE(ReadModuleVersion(path, &record, cache));
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->HasFixedInfo());
    EXPECT_EQ(record->StringCount(), 0u);
    // The caller releases its record, and the cache must still be able to answer below.
    ReleaseVersionRecord(record);
    // The deletion must succeed, or the next read could have used the file.
    ASSERT_EQ(std::remove(path), 0);

    EXPECT_TRUE(ReadModuleVersion("ZKEVERSIONCACHEPROBE.DLL", &record, cache)) << "answered from the cache";
    ReleaseVersionRecord(record);
    // The variable still holds the released pointer, so the null check shows that a failed read
    // resets it.
    EXPECT_FALSE(ReadModuleVersion("ZkeVersionCacheProbe2.dll", &record, cache));
    EXPECT_EQ(record, nullptr);
}
