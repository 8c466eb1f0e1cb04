/*
 * Checks PeImage against real Windows objects: paths that give no view, a fixture DLL both loaded
 * and mapped from disk, and a hand-made image in memory with a page that is not there. The status
 * values tell how far opening got, and the header status stays at not open when there is no view.
 * Views over a loaded module or allocated memory live in an inner scope, because they point into
 * storage the test frees afterwards.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "FixturePath.h"
#include "TestImage.h"
#include "base/CrashHeap.h"
#include "image/PeImage.h"
#include "image/ResourceDirectory.h"

using namespace zkexhand;

namespace {

std::string TempPath(const char* name) {
    char directory[MAX_PATH];
    GetTempPathA(sizeof(directory), directory);
    // GetTempPathA ends its result with a backslash, so the name can follow directly.
    return std::string(directory) + name;
}

// The section that holds rva, from the headers of a loaded module.
const IMAGE_SECTION_HEADER* SectionOf(HMODULE module, uint32_t rva) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS32*>(reinterpret_cast<const char*>(module) + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        // Bounded by the raw size, so a section found here has file bytes behind rva and the
        // caller can turn it into a file offset. Addresses in the headers or in a zero-filled tail
        // give null.
        if (section->VirtualAddress <= rva && rva < section->VirtualAddress + section->SizeOfRawData)
            return section;
    }
    return nullptr;
}

}  // namespace

TEST(ImageViewWin, NullAddressOpensNothing) {
    // The cast picks the constructor that takes an address; a const char* would be taken as a
    // path.
    const PeImage image(static_cast<const void*>(nullptr));
    EXPECT_EQ(image.OpenStatus(), kOpenStatusNoView);
    EXPECT_EQ(image.HeaderStatus(), kHeaderStatusNotOpen);
    EXPECT_EQ(image.ImageKind(), kImageKindUnknown);
    EXPECT_EQ(image.NtHeaders(), nullptr);
}

TEST(ImageViewWin, FilesThatCannotBeMapped) {
    const PeImage missing(TempPath("ZkeNoSuchModule.dll").c_str());
    EXPECT_EQ(missing.OpenStatus(), kOpenStatusNotOpen);
    EXPECT_EQ(missing.HeaderStatus(), kHeaderStatusNotOpen);

    const std::string empty = TempPath("ZkeEmptyModule.dll");
    HANDLE file =
        CreateFileA(empty.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Closed before the view is tried: the handle was opened with share mode 0, so opening the
    // file again would fail and the status would be NotOpen instead.
    CloseHandle(file);
    {
        const PeImage image(empty.c_str());
        // Windows cannot create a mapping of a zero-length file, so opening succeeds and the next
        // step fails.
        EXPECT_EQ(image.OpenStatus(), kOpenStatusNoMapping);
        EXPECT_EQ(image.HeaderStatus(), kHeaderStatusNotOpen);
        EXPECT_EQ(image.Size(), 0u);
        // The file handle was closed at once: the file can go while the view still exists.
        EXPECT_TRUE(DeleteFileA(empty.c_str()));
    }
}

TEST(ImageViewWin, ClosingTwiceReleasesEachHandleOnce) {
    const std::string copy = TempPath("ZkeCloseTwice.dll");
    // A copy is used because the test deletes the file; FALSE lets it overwrite one left by an
    // earlier run.
    ASSERT_TRUE(CopyFileA(FixturePath("FxExports.dll").c_str(), copy.c_str(), FALSE));
    PeImage image(copy.c_str());
    ASSERT_EQ(image.OpenStatus(), kOpenStatusOpen);
    ASSERT_NE(image.NtHeaders(), nullptr);
    EXPECT_FALSE(DeleteFileA(copy.c_str())) << "the view holds the file";
    image.Close();
    EXPECT_EQ(image.OpenStatus(), kOpenStatusNotOpen);
    EXPECT_EQ(image.Base(), nullptr);
    // Handle values are reused: a second close of a stale value would close these.
    HANDLE other = CreateFileA(FixturePath("FxExports.dll").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    HANDLE mapping = CreateFileMappingA(other, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    image.Close();
    DWORD flags = 0;
    // GetHandleInformation fails on a closed handle, so success shows that the second Close left
    // both alone.
    EXPECT_TRUE(GetHandleInformation(other, &flags));
    EXPECT_TRUE(GetHandleInformation(mapping, &flags));
    CloseHandle(mapping);
    CloseHandle(other);
    EXPECT_TRUE(DeleteFileA(copy.c_str()));
}

TEST(ImageViewWin, MemoryViewsUseRvasAndFileViewsUseRawOffsets) {
    const std::string path = FixturePath("FxExports.dll");
    HMODULE module = LoadLibraryA(path.c_str());
    ASSERT_NE(module, nullptr);
    const uint32_t rva = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetProcAddress(module, "Mike")) -
                                               reinterpret_cast<uintptr_t>(module));
    const IMAGE_SECTION_HEADER* section = SectionOf(module, rva);
    ASSERT_NE(section, nullptr);
    {
        const PeImage loaded(static_cast<const void*>(module));
        const PeImage file(path.c_str());
        ASSERT_NE(loaded.NtHeaders(), nullptr);
        ASSERT_NE(file.NtHeaders(), nullptr);
        // With equal alignments an RVA and its file offset could coincide, and the checks below
        // could not tell the two kinds of view apart.
        ASSERT_NE(loaded.OptionalHeader().SectionAlignment, loaded.OptionalHeader().FileAlignment);
        EXPECT_EQ(loaded.Size(), loaded.OptionalHeader().SizeOfImage);
        EXPECT_EQ(loaded.RvaToPointer(rva), reinterpret_cast<const unsigned char*>(module) + rva);
        const unsigned char* inFile = file.RvaToPointer(rva);
        // For example, in a section at RVA 0x1000 with raw data at 0x400, RVA 0x1020 is found at
        // file offset 0x420.
        EXPECT_EQ(inFile, file.Base() + section->PointerToRawData + (rva - section->VirtualAddress));
        ASSERT_NE(inFile, nullptr);
        // This holds only while these 0x20 bytes contain no relocated address, since the loader
        // may have patched those in the loaded copy.
        EXPECT_EQ(std::memcmp(inFile, loaded.RvaToPointer(rva), 0x20), 0) << "the same code both ways";
        EXPECT_EQ(loaded.DataDirectory(0),
                  loaded.RvaToPointer(loaded.OptionalHeader().DataDirectory[0].VirtualAddress));
    }
    FreeLibrary(module);
}

// Found by the mutation run: over memory, Size is the image's own SizeOfImage, so a resource
// block can lie "inside the view" on pages that are not there. The version parser copies
// the block in place, so such a block must be passed over.
TEST(ImageViewWin, MemoryViewPassesOverResourceDataOnMissingPages) {
    ASSERT_TRUE(CrashHeapCreate());
    // A directory takes 16 bytes and each entry 8, which sets the offsets: the root ends at 0x18,
    // the type directory with two entries at 0x38, the language directories at 0x58 and 0x70. The
    // data entries follow at 0x70 and 0x80. The high bit in an entry's target marks another
    // directory rather than data.
    SectionBytes tree(0x100);
    tree.Directory(0, 0, 1);
    tree.Entry(0, 0, kResourceTypeVersion, kImageResourceDataIsDirectory | 0x18);
    tree.Directory(0x18, 0, 2);
    tree.Entry(0x18, 0, 1, kImageResourceDataIsDirectory | 0x40);
    tree.Entry(0x18, 1, 2, kImageResourceDataIsDirectory | 0x58);
    tree.Directory(0x40, 0, 1);
    tree.Entry(0x40, 0, 0x0409, 0x70);
    tree.Directory(0x58, 0, 1);
    tree.Entry(0x58, 0, 0x0409, 0x80);
    tree.DataEntry(0x70, 0x2000, 0x40);  // on the page that is never committed
    // Ends at 0x1F40, inside the committed pages, so this block is the one to be found.
    tree.DataEntry(0x80, 0x1F00, 0x40);
    TestImage bytes;
    // File offset and RVA are both 0x1000, so the file's bytes can be copied to memory unchanged
    // and still serve as a loaded image.
    bytes.AddSection(0x1000, 0x1000, tree.Bytes(), 0x2000);
    bytes.SetDirectory(kImageDirectoryEntryResource, 0x1000, 0x100);
    bytes.Put32(TestImage::kOptionalOffset + 56, 0x3000);  // SizeOfImage covers the missing page
    auto* memory = static_cast<unsigned char*>(VirtualAlloc(nullptr, 0x3000, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(memory, nullptr);
    // Commits 0x0000 to 0x1FFF only. The third page stays reserved, and reading it would fault.
    ASSERT_NE(VirtualAlloc(memory, 0x2000, MEM_COMMIT, PAGE_READWRITE), nullptr);
    std::memcpy(memory, bytes.Data(), bytes.Size());
    {
        const PeImage image(static_cast<const void*>(memory));
        // The first block ends at 0x2040, below this size, so a bounds check alone would accept
        // it; the pages themselves have to be checked.
        ASSERT_EQ(image.Size(), 0x3000u);
        const ResourceRoot root(image);
        ResourceSubdirectory* type = root.SubdirectoryById(kResourceTypeVersion);
        ASSERT_NE(type, nullptr);
        // Null starts the walk, and passing the last entry continues it. The missing block comes
        // first in the tree, so the walk must go on past it rather than stop.
        ResourceDataEntry* entry = type->NextDataEntry(nullptr);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->Index, 1u) << "the block on the missing page is passed over";
        EXPECT_EQ(entry->DataPointer(), memory + 0x1F00);
        EXPECT_EQ(type->NextDataEntry(entry), nullptr);
        ReleaseResource(type);
    }
    // MEM_RELEASE requires size 0 and frees the whole reservation, including the page that was
    // never committed.
    VirtualFree(memory, 0, MEM_RELEASE);
}
