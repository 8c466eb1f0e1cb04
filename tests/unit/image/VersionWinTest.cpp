#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "FixturePath.h"
#include "base/CrashHeap.h"
#include "image/ReadModuleVersion.h"
#include "image/VersionInfo.h"

using namespace zkexhand;

namespace {

std::vector<std::string> Strings(const VersionRecord& record) {
    std::vector<std::string> strings;
    for (uint32_t i = 0; i < record.StringCount(); ++i) strings.push_back(record.String(i));
    return strings;
}

class VersionWin : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(CrashHeapCreate()); }
    void TearDown() override { cache.ReleaseAll(); }
    VersionCache cache;
};

}  // namespace

TEST_F(VersionWin, ReadsTheVersionResourceOfFixtureModules) {
    struct Case {
        const char* module;
        bool found;
        bool hasFixedInfo;
        uint32_t fileVersionMS, fileVersionLS;
        std::vector<std::string> strings;
    };
    const Case cases[] = {
        // The first of two translations (German), in key order, with an empty value kept.
        {"FxVersionFull.dll",
         true,
         true,
         0x00010002,
         0x00030004,
         {"CompanyName", "Hersteller \xE4\xF6\xFC", "FileVersion", "1.2.3.4 (Deutsch)", "ProductName",
          "Fixture (Deutsch)", "Comments", ""}},
        {"FxVersionNoTranslation.dll",
         true,
         true,
         0x00020000,
         1,
         {"FileVersion", "from 000004e4", "ProductName", "Neutral"}},
        {"FxVersionShortTranslation.dll",
         true,
         true,
         0x00050000,
         2,
         {"FileVersion", "from 000004e4", "ProductName", "Neutral"}},
        {"FxVersionBadSignature.dll", true, false, 0, 0, {}},  // an empty record, tables or not
        {"FxVersionTwoIds.dll", true, true, 0x00030000, 7, {"FileVersion", "second"}},
        {"FxVersionTwoLanguages.dll", true, true, 0x00040000, 7, {"FileVersion", "Deutsch"}},
        {"FxVersionTypeName.dll", false, false, 0, 0, {}},  // stored under a type name
        {"FxExports.dll", false, false, 0, 0, {}},          // no resources at all
        {"FxNoSuchModule.dll", false, false, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        VersionRecord* record = nullptr;
        const std::string path = FixturePath(c.module);
        EXPECT_EQ(ReadModuleVersion(path.c_str(), &record, cache), c.found);
        EXPECT_EQ(cache.Find(path.c_str()) != nullptr, c.found)
            << "every record read is cached, and only those";
        if (!c.found) {
            EXPECT_EQ(record, nullptr);
            continue;
        }
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->HasFixedInfo(), c.hasFixedInfo);
        EXPECT_EQ(record->FixedInfo().dwFileVersionMS, c.fileVersionMS);
        EXPECT_EQ(record->FixedInfo().dwFileVersionLS, c.fileVersionLS);
        EXPECT_EQ(Strings(*record), c.strings);
        ReleaseVersionRecord(record);
    }
}

TEST_F(VersionWin, RepeatedPathInOtherCaseComesFromTheCache) {
    char directory[MAX_PATH];
    GetTempPathA(sizeof(directory), directory);
    const std::string copy = std::string(directory) + "ZkeCachedVersion.dll";
    ASSERT_TRUE(CopyFileA(FixturePath("FxVersionTwoIds.dll").c_str(), copy.c_str(), FALSE));
    VersionRecord* first = nullptr;
    ASSERT_TRUE(ReadModuleVersion(copy.c_str(), &first, cache));
    ASSERT_TRUE(DeleteFileA(copy.c_str()));
    std::string upper = copy;
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    VersionRecord* second = nullptr;
    ASSERT_TRUE(ReadModuleVersion(upper.c_str(), &second, cache)) << "the file is gone";
    EXPECT_EQ(Strings(*second), Strings(*first));
    EXPECT_EQ(second->FixedInfo().dwFileVersionLS, 7u) << "the later of the file's two records";
    EXPECT_NE(second, first);
    ReleaseVersionRecord(first);
    ReleaseVersionRecord(second);
}

namespace {
// The version block of a fixture module, as the system's resource functions find it.
std::vector<unsigned char> FixtureBlock(const char* name) {
    std::vector<unsigned char> bytes;
    HMODULE module = LoadLibraryExA(FixturePath(name).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC resource =
        module != nullptr ? FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(16)) : nullptr;
    if (resource != nullptr) {
        const auto* block = static_cast<const unsigned char*>(LockResource(LoadResource(module, resource)));
        bytes.assign(block, block + SizeofResource(module, resource));
    }
    if (module != nullptr) FreeLibrary(module);
    return bytes;
}
}  // namespace

// VerQueryValueA writes string values behind the block at the block's own wLength + 4. A
// damaged file can claim a wLength far beyond the resource's size; the private copy leaves
// room for that, and the block itself is read no further than its size.
TEST_F(VersionWin, BlockClaimingMoreThanItsSizeIsReadSafely) {
    const std::vector<unsigned char> block = FixtureBlock("FxVersionNoTranslation.dll");
    ASSERT_FALSE(block.empty());
    ASSERT_LT(block.size(), 0x1000u);
    // The block ends where a page that cannot be read begins; its wLength claims 0xFFFF.
    auto* pages =
        static_cast<unsigned char*>(VirtualAlloc(nullptr, 0x2000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(pages + 0x1000, 0x1000, PAGE_NOACCESS, &old));
    unsigned char* copy = pages + 0x1000 - block.size();
    std::memcpy(copy, block.data(), block.size());
    const uint16_t claimed = 0xFFFF;
    std::memcpy(copy, &claimed, 2);

    VersionRecord* record = ParseVersionBlock(copy, static_cast<uint32_t>(block.size()));
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->HasFixedInfo());
    EXPECT_EQ(record->FixedInfo().dwFileVersionMS, 0x00020000u);
    EXPECT_EQ(Strings(*record),
              (std::vector<std::string>{"FileVersion", "from 000004e4", "ProductName", "Neutral"}));
    ReleaseVersionRecord(record);
    VirtualFree(pages, 0, MEM_RELEASE);
}

// The block read the way the system finds it gives what the file reader gives.
TEST_F(VersionWin, FileReaderAgreesWithTheSystemsResourceLookup) {
    const std::vector<unsigned char> block = FixtureBlock("FxVersionFull.dll");
    ASSERT_FALSE(block.empty());
    VersionRecord* whole = ParseVersionBlock(block.data(), static_cast<uint32_t>(block.size()));
    VersionRecord* fromFile = nullptr;
    ASSERT_TRUE(ReadModuleVersion(FixturePath("FxVersionFull.dll").c_str(), &fromFile, cache));
    EXPECT_EQ(Strings(*whole), Strings(*fromFile));
    EXPECT_EQ(std::memcmp(&whole->FixedInfo(), &fromFile->FixedInfo(), sizeof(PeFixedFileInfo)), 0);
    ReleaseVersionRecord(whole);
    ReleaseVersionRecord(fromFile);
}

// What the copy's size rests on: VerQueryValueA puts the narrow form of a string value into
// the space behind the block, at wLength + 4 and within wLength bytes more.
TEST_F(VersionWin, VerQueryValueWritesOnlyWithinTwiceTheBlockLength) {
    const std::vector<unsigned char> block = FixtureBlock("FxVersionFull.dll");
    ASSERT_GE(block.size(), 2u);
    uint16_t wLength = 0;
    std::memcpy(&wLength, block.data(), 2);
    std::vector<unsigned char> buffer(3u * wLength + 16, 0xAA);
    std::memcpy(buffer.data(), block.data(), wLength);
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(buffer.data(), "\\StringFileInfo\\040904e4\\SpecialBuild", &value, &length));
    const auto* at = static_cast<const unsigned char*>(value);
    EXPECT_STREQ(static_cast<const char*>(value), "Special (English)");
    EXPECT_GE(at, buffer.data() + wLength + 4);
    EXPECT_LE(at + length, buffer.data() + 2u * wLength + 4);
    size_t changed = 0, changedBeyond = 0;
    for (size_t i = wLength; i < buffer.size(); ++i) {
        if (buffer[i] == 0xAA) continue;
        ++changed;
        if (i >= 2u * wLength + 4) ++changedBeyond;
    }
    EXPECT_GT(changed, 0u);
    EXPECT_EQ(changedBeyond, 0u);
}
