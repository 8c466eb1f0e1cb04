/*
 * Builds a resource tree in a section, wraps it in an image and walks it from the root through the
 * version type to the data blocks. The first test follows a sound tree step by step. The second
 * changes one thing at a time in a fresh copy and compares the blocks still found, so it shows
 * whether damage ends the walk or costs a single entry. The crash heap is created before each
 * test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "TestImage.h"
#include "base/CrashHeap.h"
#include "image/ResourceDirectory.h"

using namespace zkexhand;

namespace {

// The RVA and the file offset of the root differ, so code that mixes them up reads the wrong place
// and fails.
constexpr uint32_t kRootRva = 0x3000;
constexpr uint32_t kRootRaw = 0x600;  // FileDelta = 0x600 - 0x3000
constexpr uint32_t kSub = kImageResourceDataIsDirectory;

// root @0: named "TYPE" -> @0x80, ID 3 -> @0x80, ID 16 -> @0x100
// type @0x100: ID 1 -> languages @0x200, ID 2 -> languages @0x240
// languages @0x200: 0x0407 -> data @0x300, 0x0409 -> data @0x310
// languages @0x240: 0x0409 -> data @0x320
// data: 0x300 -> RVA 0x3400 (0x10 bytes), 0x310 -> 0x3410, 0x320 -> 0x3420 (0x20 bytes)
SectionBytes ResourceTree() {
    // The data blocks end at 0x440 and the section at 0x500, which is also the end of the file at
    // 0x600 + 0x500 = 0xB00. The cases about the end of the view count on this.
    SectionBytes s(0x500);
    s.Directory(0, 1, 2);
    // The high bit in the first field marks a name, here at offset 0x60, instead of an ID. Named
    // entries come before those with IDs.
    s.Entry(0, 0, 0x80000000 | 0x60, kSub | 0x80);
    s.Entry(0, 1, 3, kSub | 0x80);
    s.Entry(0, 2, 16, kSub | 0x100);
    s.Directory(0x80, 0, 0);
    s.Directory(0x100, 0, 2);
    s.Entry(0x100, 0, 1, kSub | 0x200);
    s.Entry(0x100, 1, 2, kSub | 0x240);
    s.Directory(0x200, 0, 2);
    s.Entry(0x200, 0, 0x0407, 0x300);
    s.Entry(0x200, 1, 0x0409, 0x310);
    s.Directory(0x240, 0, 1);
    s.Entry(0x240, 0, 0x0409, 0x320);
    // Unlike the offsets in directory entries, which count from the root, the address in a data
    // entry is an RVA.
    s.DataEntry(0x300, kRootRva + 0x400, 0x10);
    s.DataEntry(0x310, kRootRva + 0x410, 0x10);
    s.DataEntry(0x320, kRootRva + 0x420, 0x20);
    return s;
}

TestImage ResourceImage(const SectionBytes& tree) {
    TestImage image;
    image.AddSection(kRootRva, kRootRaw, tree.Bytes());
    image.SetDirectory(kImageDirectoryEntryResource, kRootRva, static_cast<uint32_t>(tree.Bytes().size()));
    return image;
}

// File offsets of the data blocks the walk of the version type directory gives, in order.
std::vector<uint32_t> VersionBlocks(const TestImage& bytes) {
    // Gives an empty list when the version type is not found. Otherwise it hands each entry back
    // to NextDataEntry to get the following one, and releases the type directory after the last
    // entry has been used.
    std::vector<uint32_t> blocks;
    const PeImage image(bytes.Data(), bytes.Size());
    const ResourceRoot root(image);
    ResourceSubdirectory* type = root.SubdirectoryById(kResourceTypeVersion);
    if (type == nullptr) return blocks;
    for (ResourceDataEntry* e = type->NextDataEntry(nullptr); e != nullptr; e = type->NextDataEntry(e)) {
        // A block that the walk gives out must lie wholly inside the view, whatever the damage
        // was.
        EXPECT_TRUE(image.Contains(e->DataPointer(), e->Size()));
        blocks.push_back(static_cast<uint32_t>(e->DataPointer() - bytes.Data()));
    }
    ReleaseResource(type);
    return blocks;
}

class ResourceDirectoryTest : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running. It is called before each test, so it
    // must also succeed when the heap already exists.
    void SetUp() override { ASSERT_TRUE(CrashHeapCreate()); }
};

}  // namespace

TEST_F(ResourceDirectoryTest, WalksToTheFirstLanguageOfEachName) {
    const TestImage bytes = ResourceImage(ResourceTree());
    const PeImage image(bytes.Data(), bytes.Size());
    const ResourceRoot root(image);
    ASSERT_TRUE(root.IsLoaded());
    EXPECT_EQ(root.EntryCount(), 3u);
    // 0x600 - 0x3000 is -0x2A00; the unsigned difference wraps and the cast brings the sign back.
    EXPECT_EQ(root.FileDelta(), static_cast<int32_t>(kRootRaw - kRootRva));

    ResourceSubdirectory* type = root.SubdirectoryById(kResourceTypeVersion);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->Index(), 2u) << "counted from the first entry, named ones included";
    EXPECT_EQ(type->DirectoryRva(), kRootRva + 0x100);
    ResourceDataEntry* first = type->NextDataEntry(nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Index, 0u);
    EXPECT_EQ(first->DataPointer(), bytes.Data() + kRootRaw + 0x400) << "0x0407, the first language";
    EXPECT_EQ(first->Size(), 0x10u);
    ResourceDataEntry* second = type->NextDataEntry(first);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->DataPointer(), bytes.Data() + kRootRaw + 0x420);
    EXPECT_EQ(type->NextDataEntry(second), nullptr);
    ReleaseResource(type);

    EXPECT_EQ(root.SubdirectoryById(5), nullptr);
    // There is one slot more than the three entries, and the check in the loop stops a walk that
    // does not end before it writes past the array.
    uint32_t indexes[4] = {};
    int count = 0;
    for (ResourceSubdirectory* d = root.NextSubdirectory(nullptr); d != nullptr;
         d = root.NextSubdirectory(d)) {
        ASSERT_LT(count, 4);
        indexes[count++] = d->Index();
    }
    EXPECT_EQ(count, 3);
    EXPECT_EQ(indexes[2], 2u);
}

TEST_F(ResourceDirectoryTest, DamagedTreesGiveNothingOrPassOverTheEntry) {
    using Damage = std::function<void(SectionBytes&)>;
    struct Case {
        const char* what;
        Damage damage;
        std::vector<uint32_t> blocks;  // file offsets of the blocks found
        // Cases that leave this out use the real root; the others point the directory at 0 or at
        // an address in no section.
        uint32_t rootRva = kRootRva;   // data directory 2
    };
    // The blocks of version names 1 and 2, at file offsets 0xA00 and 0xA20. A result of c alone
    // means that name 1 was passed over and the walk went on.
    const uint32_t a = kRootRaw + 0x400, c = kRootRaw + 0x420;
    const Damage none = [](SectionBytes&) {};
    // A data entry at 0x4FC would need 16 bytes where 4 are left. Data at 0x400 may be 0x100 bytes
    // long, up to 0x500, but not 0x101. With size 0xFFFFFFFF, 0xA00 + size wraps to 0x9FF in 32
    // bits, which a plain comparison of the end would accept. When the root serves as type
    // directory, its third entry leads to 0x100, whose first entry is a directory and not data, so
    // nothing is found.
    const Case cases[] = {
        {"sound", none, {a, c}},
        {"no resource directory", none, {}, 0},
        {"root in no section", none, {}, 0x9000},
        {"root counts past the view", [](SectionBytes& s) { s.Directory(0, 0xFFFF, 0xFFFF); }, {}},
        {"type 16 only under a name",
         [](SectionBytes& s) {
             // The low bits are 16 but the high bit makes it a name, so an ID search must compare
             // the whole field. The real ID 16 becomes 17 below.
             s.Entry(0, 0, 0x80000000 | 16, kSub | 0x100);
             s.Entry(0, 2, 17, kSub | 0x100);
         },
         {}},
        {"type entry without the subdirectory bit", [](SectionBytes& s) { s.Entry(0, 2, 16, 0x100); }, {}},
        {"type directory past the view", [](SectionBytes& s) { s.Entry(0, 2, 16, kSub | 0x7FFFFFF0); }, {}},
        {"name entry past the view", [](SectionBytes& s) { s.Entry(0x100, 0, 1, kSub | 0x7FFFFFF0); }, {c}},
        {"name entry is data, not a directory", [](SectionBytes& s) { s.Entry(0x100, 0, 1, 0x300); }, {c}},
        {"language directory without entries", [](SectionBytes& s) { s.Directory(0x200, 0, 0); }, {c}},
        {"language entry is a directory",
         [](SectionBytes& s) { s.Entry(0x200, 0, 0x0407, kSub | 0x240); },
         {c}},
        {"data entry past the view", [](SectionBytes& s) { s.Entry(0x200, 0, 0x0407, 0x4FC); }, {c}},
        {"data outside the view", [](SectionBytes& s) { s.DataEntry(0x300, 0xFFFFFFF0, 0x10); }, {c}},
        {"data one byte longer than the view",
         [](SectionBytes& s) { s.DataEntry(0x300, kRootRva + 0x400, 0x101); },
         {c}},
        {"data up to the end of the view",
         [](SectionBytes& s) { s.DataEntry(0x300, kRootRva + 0x400, 0x100); },
         {a, c}},
        {"data size 0xFFFFFFFF",
         [](SectionBytes& s) { s.DataEntry(0x300, kRootRva + 0x400, 0xFFFFFFFF); },
         {c}},
        // Links back into the tree: every walk has a fixed depth, so none of these can loop.
        {"name entry leads back to the root", [](SectionBytes& s) { s.Entry(0x100, 0, 1, kSub | 0); }, {c}},
        {"type directory is its own language directory",
         [](SectionBytes& s) { s.Entry(0x100, 0, 1, kSub | 0x100); },
         {c}},
        {"type directory is the root", [](SectionBytes& s) { s.Entry(0, 2, 16, kSub | 0); }, {}},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        // A new tree for each case, so damage does not carry over to the next.
        SectionBytes tree = ResourceTree();
        cs.damage(tree);
        TestImage bytes = ResourceImage(tree);
        // Replaces the address ResourceImage has set, and keeps the size at 0x500, the length of
        // the section.
        bytes.SetDirectory(kImageDirectoryEntryResource, cs.rootRva, 0x500);
        EXPECT_EQ(VersionBlocks(bytes), cs.blocks);
    }
}
