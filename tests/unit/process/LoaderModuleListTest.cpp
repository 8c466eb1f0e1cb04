/*
 * Tests the search for a module's path, size and stamp in the loader's load-order list, read out
 * of fake memory. Loader lays out the chain from the process environment block to the loader data,
 * the list head and the linked entries, and the tests then add modules or break a link of it.
 * Loader::Find asks for a path only, while the last test calls FindLoaderModule itself to see the
 * rest of the record.
 */
#include <gtest/gtest.h>

#include <string>

#include "FakeMemory.h"
#include "process/LoaderModuleList.h"

using namespace zkexhand;

namespace {

constexpr uint32_t kPeb = 0x7FFDF000;
constexpr uint32_t kLdr = 0x00241000;
// The head is a link inside the loader data, not an entry, and a walk that comes back to it has
// seen the whole list.
constexpr uint32_t kHead = kLdr + kLdrInLoadOrderModuleListField;
constexpr uint32_t kEntries = 0x00242000;  // one entry every 0x100 bytes
constexpr uint32_t kNames = 0x00243000;    // one name every 0x400 bytes

// A process environment block, its loader data and a load-order list of modules.
struct Loader {
    FakeMemory memory;
    Loader() {
        memory.Map(kPeb, 0x100);
        memory.Map(kLdr, 0x100);
        // Room for 16 modules: 0x1000 / 0x100 entries here and 0x4000 / 0x400 names below.
        memory.Map(kEntries, 0x1000);
        memory.Map(kNames, 0x4000);
        memory.PutWord(kPeb + kPebLdrField, kLdr);
        memory.PutWord(kHead, kHead);  // empty
    }
    uint32_t Entry(int i) const { return kEntries + 0x100 * static_cast<uint32_t>(i); }
    // Entries 0..n-1 in order, then back to the head.
    void Add(int i, uint32_t base, const std::u16string& name) {
        const uint32_t entry = Entry(i);
        const uint32_t text = kNames + 0x400 * static_cast<uint32_t>(i);
        for (size_t c = 0; c < name.size(); ++c) {
            const uint16_t unit = name[c];
            memory.Put(text + 2 * static_cast<uint32_t>(c),
                       {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8)});
        }
        memory.PutWord(entry + kLdrEntryDllBaseField, base);
        const uint32_t bytes = static_cast<uint32_t>(2 * name.size());
        // The length in bytes goes in the low half and the capacity, with room for a terminator,
        // in the high half: the 8 units of Z:\a.exe give 0x00120010.
        memory.PutWord(entry + kLdrEntryFullDllNameField, bytes | (bytes + 2) << 16);
        memory.PutWord(entry + kLdrEntryFullDllNameField + 4, text);
        // Links the entry in by its first word, the forward link; skipping an index would hang the
        // new entry on one that the head does not lead to.
        memory.PutWord(i == 0 ? kHead : Entry(i - 1), entry);
        memory.PutWord(entry, kHead);
    }
    bool Find(uint32_t base, std::u16string* name) {
        LoaderModule module;
        // A record without a path counts as not found here, although FindLoaderModule reports
        // success for it.
        if (!FindLoaderModule(memory, kPeb, base, &module) || module.pathLength == 0) return false;
        EXPECT_EQ(module.path[module.pathLength], 0);
        name->assign(module.path, module.path + module.pathLength);
        return true;
    }
};

}  // namespace

TEST(LoaderModuleList, FindsTheModuleByItsBase) {
    Loader loader;
    loader.Add(0, 0x00400000, u"Z:\\work\\host.exe");
    loader.Add(1, 0x7BC00000, u"C:\\windows\\system32\\ntdll.dll");
    loader.Add(2, 0x7B600000, u"C:\\windows\\system32\\kernel32.dll");
    std::u16string name;
    ASSERT_TRUE(loader.Find(0x7B600000, &name));
    EXPECT_EQ(name, u"C:\\windows\\system32\\kernel32.dll");
    ASSERT_TRUE(loader.Find(0x00400000, &name));
    EXPECT_EQ(name, u"Z:\\work\\host.exe");
    EXPECT_FALSE(loader.Find(0x10000000, &name)) << "no such module";
}

TEST(LoaderModuleList, ABrokenOrEndlessListGivesNoName) {
    std::u16string name;
    {
        Loader loader;
        loader.Add(0, 0x00400000, u"Z:\\a.exe");
        loader.Add(1, 0x10000000, u"Z:\\b.dll");
        loader.memory.PutWord(loader.Entry(1), loader.Entry(0));  // loops, never back at the head
        // No entry has this base, so only a limit of the walk's own can end it; without one this
        // call would never return.
        EXPECT_FALSE(loader.Find(0x20000000, &name));
        EXPECT_TRUE(loader.Find(0x10000000, &name)) << "an entry before the loop is still found";
    }
    {
        Loader loader;
        loader.Add(0, 0x00400000, u"Z:\\a.exe");
        loader.memory.PutWord(loader.Entry(0), 0x00900000);  // into unmapped memory
        // The base is not that of entry 0, so the search has to follow the broken link.
        EXPECT_FALSE(loader.Find(0x10000000, &name));
    }
    {
        Loader loader;
        loader.memory.PutWord(kPeb + kPebLdrField, 0x00900000);  // no loader data
        EXPECT_FALSE(loader.Find(0x00400000, &name));
    }
    {
        Loader loader;
        loader.Add(0, 0x00400000, u"Z:\\a.exe");
        loader.memory.PutWord(loader.Entry(0) + kLdrEntryFullDllNameField + 4,
                              0x00900000);  // name unreadable
        EXPECT_FALSE(loader.Find(0x00400000, &name));
    }
}

TEST(LoaderModuleList, ANameMustBeThereAndFit) {
    std::u16string name;
    Loader loader;
    loader.Add(0, 0x00400000, u"");
    loader.Add(1, 0x10000000, std::u16string(kWidePathCapacity - 1, u'a'));
    // The path needs one unit for its terminator, so a name of kWidePathCapacity units is the
    // shortest that cannot fit.
    loader.Add(2, 0x20000000, std::u16string(kWidePathCapacity, u'b'));
    EXPECT_FALSE(loader.Find(0x00400000, &name)) << "empty";
    ASSERT_TRUE(loader.Find(0x10000000, &name)) << "the longest that fits";
    EXPECT_EQ(name.size(), kWidePathCapacity - 1);
    EXPECT_FALSE(loader.Find(0x20000000, &name)) << "one unit too long";
}

// The loader's record of an image outlives the image's header: its size and stamp, and its
// path when that can be read.
TEST(LoaderModuleList, KeepsTheImagesSizeAndStamp) {
    Loader loader;
    loader.Add(0, 0x00400000, u"Z:\\a.exe");
    loader.Add(1, 0x10000000, u"Z:\\b.dll");
    loader.memory.PutWord(loader.Entry(1) + kLdrEntrySizeOfImageField, 0x64000);
    loader.memory.PutWord(loader.Entry(1) + kLdrEntryTimeDateStampField, 0x6B2F3D06);
    LoaderModule module;
    ASSERT_TRUE(FindLoaderModule(loader.memory, kPeb, 0x10000000, &module));
    EXPECT_EQ(module.sizeOfImage, 0x64000u);
    EXPECT_EQ(module.timeDateStamp, 0x6B2F3D06u);
    EXPECT_EQ(std::u16string(module.path, module.path + module.pathLength), u"Z:\\b.dll");
    // A name that cannot be read costs the path, not the record.
    loader.memory.PutWord(loader.Entry(1) + kLdrEntryFullDllNameField + 4, 0x00900000);
    ASSERT_TRUE(FindLoaderModule(loader.memory, kPeb, 0x10000000, &module));
    // The same module object held the 8 units of Z:\b.dll after the first call, so a length of 0
    // shows that the search resets it.
    EXPECT_EQ(module.pathLength, 0u);
    EXPECT_EQ(module.sizeOfImage, 0x64000u);
    EXPECT_FALSE(FindLoaderModule(loader.memory, kPeb, 0x20000000, &module)) << "no such module";
}
