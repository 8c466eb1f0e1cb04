#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "FixturePath.h"
#include "TestImage.h"
#include "image/PeImage.h"

using namespace zkexhand;

namespace {

struct Found {
    bool ok;
    std::string name;
    uintptr_t distance;
};

Found Nearest(const void* base, uintptr_t address) {
    const PeImage image(base);
    const char* name = nullptr;
    const void* entry = nullptr;
    if (!image.FindNearestExport(address, &name, &entry)) return {false, "", 0};
    return {true, name, address - reinterpret_cast<uintptr_t>(entry)};
}

class LoadedExports : public ::testing::Test {
  protected:
    void SetUp() override {
        module_ = LoadLibraryA(FixturePath("FxExports.dll").c_str());
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override { FreeLibrary(module_); }
    uintptr_t Entry(const char* name) const {
        return reinterpret_cast<uintptr_t>(GetProcAddress(module_, name));
    }
    HMODULE module_ = nullptr;
};

}  // namespace

// Zulu, Alpha, Mike (also AliasOfMike), Oscar and the unnamed Hidden lie 0x20 apart, with
// ordinals that do not follow the name order.
TEST_F(LoadedExports, FindsTheNearestNamedExportBelow) {
    const uintptr_t hidden = reinterpret_cast<uintptr_t>(GetProcAddress(module_, MAKEINTRESOURCEA(6)));
    ASSERT_EQ(hidden, Entry("Oscar") + 0x20);
    struct Case {
        uintptr_t address;
        const char* name;
        uintptr_t distance;
    };
    const Case cases[] = {
        {Entry("Alpha") + 0x10, "Alpha", 0x10}, {Entry("Zulu") + 0x1F, "Zulu", 0x1F},
        {Entry("Mike"), "Alpha", 0x20},         // at an entry: the one below
        {Entry("Mike") + 1, "AliasOfMike", 1},  // two names for one entry: first in name order
        {hidden + 0x10, "Oscar", 0x30},         // exports without a name are never chosen
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Found found = Nearest(module_, c.address);
        EXPECT_TRUE(found.ok);
        EXPECT_EQ(found.name, c.name);
        EXPECT_EQ(found.distance, c.distance);
    }
    EXPECT_FALSE(Nearest(module_, Entry("Zulu")).ok) << "below every export";
}

TEST_F(LoadedExports, ModulesWithoutExportsFindNothing) {
    HMODULE self = GetModuleHandleA(nullptr);
    const PeImage image(static_cast<const void*>(self));
    ASSERT_NE(image.NtHeaders(), nullptr);
    ASSERT_EQ(image.DataDirectory(kImageDirectoryEntryExport), nullptr) << "the test program exports nothing";
    EXPECT_FALSE(Nearest(self, reinterpret_cast<uintptr_t>(self) + 0x1010).ok);
}

// A name table on a guard page (as a thread's stack has) ends the scan without touching the
// page: the probe asks VirtualQuery instead of reading, so no guard-page exception is raised
// and the guard stays armed.
TEST(NearestExportWin, GuardPageEndsTheScanQuietly) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    ASSERT_EQ(system.dwPageSize, 0x1000u);
    // 0x500 entries push the name pointer table (at 0x2000 + 40 + 0x1400) onto the page at 0x3000.
    std::vector<uint32_t> functions(0x500, 0x1000);
    TestImage bytes;
    bytes.AddSection(0x1000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC));
    const std::vector<uint8_t> exports = ExportSection(0x2000, functions, {"Only"}, {0});
    bytes.AddSection(0x2000, 0x2000, exports);
    bytes.SetDirectory(kImageDirectoryEntryExport, 0x2000, static_cast<uint32_t>(exports.size()));
    auto* memory =
        static_cast<unsigned char*>(VirtualAlloc(nullptr, 0x5000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(memory, nullptr);
    std::memcpy(memory, bytes.Data(), bytes.Size());
    const uintptr_t address = reinterpret_cast<uintptr_t>(memory) + 0x1010;

    EXPECT_EQ(Nearest(memory, address).name, "Only") << "the image is sound without the guard";
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(memory + 0x3000, 0x1000, PAGE_READWRITE | PAGE_GUARD, &old));
    EXPECT_FALSE(Nearest(memory, address).ok);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_NE(VirtualQuery(memory + 0x3000, &info, sizeof(info)), 0u);
    EXPECT_NE(info.Protect & PAGE_GUARD, 0u) << "the guard page was never touched";
    VirtualFree(memory, 0, MEM_RELEASE);
}
