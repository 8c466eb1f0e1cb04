/*
 * Feeds byte arrays made in memory to PeImage and checks what it reports about them. The first
 * tests cover the signature, the open status and the closed state; the later ones use a TestImage
 * with PE headers and check header bounds, RVA mapping and data directories. Expected pointers are
 * computed from the start of the test's own array, so the view is expected to read in place and
 * the array has to outlive it. Cases in a table share one loop, and SCOPED_TRACE names the case
 * that failed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "TestImage.h"
#include "image/PeImage.h"

using namespace zkexhand;

namespace {

// One code section: VA 0x1000, raw bytes at 0x400 (0x200 of them), laid out to 0x800.
TestImage CodeImage() {
    // The raw size 0x200 is smaller than the laid-out size 0x800, so RVAs 0x1200 to 0x17FF belong
    // to the section but have no bytes in the file. The file ends at 0x400 + 0x200 = 0x600.
    TestImage image;
    image.AddSection(0x1000, 0x400, std::vector<uint8_t>(0x200, 0xCC), 0x800);
    return image;
}

// Gives a zeroed buffer with as much of a DOS header as fits. The two fields are written from size
// 0x40 up, because the one at 0x3C takes the bytes 0x3C to 0x3F; a 63-byte buffer gets the letters
// alone.
std::vector<uint8_t> MzBytes(uint32_t size, uint16_t relocationTable, uint32_t newHeader) {
    std::vector<uint8_t> bytes(size, 0);
    if (size >= 2) bytes[0] = 'M', bytes[1] = 'Z';
    if (size >= 0x40) {
        std::memcpy(&bytes[0x18], &relocationTable, 2);
        std::memcpy(&bytes[0x3C], &newHeader, 4);
    }
    return bytes;
}

// Checks the position of the last byte with at(), then steps back to the first, so a signature
// that would run past the buffer throws before anything is written. The length is passed because
// signatures hold zero bytes, and it must be at least 1.
void PutSignature(std::vector<uint8_t>& bytes, uint32_t at, const char* signature, size_t length) {
    std::memcpy(&bytes.at(at + length - 1) - (length - 1), signature, length);
}

}  // namespace

TEST(ImageHeaderView, ClassifiesBySignature) {
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>()> bytes;
        uint32_t headerStatus;
        // -1 means that no new header offset was accepted; an accepted offset is reported even
        // when the signature found there is unknown.
        int32_t newHeaderOffset;
        uint32_t kind;
    };
    const Case cases[] = {
        {"63 bytes beginning MZ", [] { return MzBytes(63, 0x40, 0x40); }, kHeaderStatusNotMz, -1,
         kImageKindUnknown},
        {"64 bytes without MZ",
         [] {
             // 0x3C is 64 - 4, an offset that would fit this buffer, so the wrong first letter is
             // what decides the result.
             auto b = MzBytes(64, 0x40, 0x3C);
             b[0] = 'Z';
             return b;
         },
         kHeaderStatusNotMz, -1, kImageKindUnknown},
        {"e_lfarlc 0x3F, whatever e_lfanew holds",
         [] {
             // 0x3F is one below the 0x40 that announces a new header. A complete PE signature
             // does stand at 0x80, so the DOS result shows that e_lfarlc decides before e_lfanew
             // counts.
             auto b = MzBytes(0x100, 0x3F, 0x80);
             PutSignature(b, 0x80, "PE\0\0", 4);
             return b;
         },
         kHeaderStatusFound, -1, kImageKindDos},
        {"e_lfanew at Size - 4 is accepted",
         [] {
             // The signature takes the bytes 0xFC to 0xFF, the last four of 0x100. One offset
             // further, in the next case, four bytes no longer fit.
             auto b = MzBytes(0x100, 0x40, 0xFC);
             PutSignature(b, 0xFC, "PE\0\0", 4);
             return b;
         },
         kHeaderStatusFound, 0xFC, kImageKindPe},
        {"e_lfanew at Size - 3 is not", [] { return MzBytes(0x100, 0x40, 0xFD); }, kHeaderStatusFound, -1,
         kImageKindUnknown},
        {"negative e_lfanew", [] { return MzBytes(0x100, 0x40, 0x80000000); }, kHeaderStatusFound, -1,
         kImageKindUnknown},
        {"e_lfanew far past the end", [] { return MzBytes(0x100, 0x40, 0xFFFFFFFE); }, kHeaderStatusFound, -1,
         kImageKindUnknown},
        {"NE",
         [] {
             auto b = MzBytes(0x100, 0x40, 0x80);
             PutSignature(b, 0x80, "NE", 2);
             return b;
         },
         kHeaderStatusFound, 0x80, kImageKindNe},
        {"LE",
         [] {
             auto b = MzBytes(0x100, 0x40, 0x80);
             PutSignature(b, 0x80, "LE", 2);
             return b;
         },
         kHeaderStatusFound, 0x80, kImageKindLe},
        {"LX",
         [] {
             auto b = MzBytes(0x100, 0x40, 0x80);
             PutSignature(b, 0x80, "LX", 2);
             return b;
         },
         kHeaderStatusFound, 0x80, kImageKindLx},
        {"an unknown signature",
         [] {
             auto b = MzBytes(0x100, 0x40, 0x80);
             // The two letters are right and the fourth byte is wrong, so a comparison of the
             // letters alone would wrongly give PE.
             PutSignature(b, 0x80, "PE\0\1", 4);
             return b;
         },
         kHeaderStatusFound, 0x80, kImageKindUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = c.bytes();
        const PeImage image(bytes.data(), static_cast<uint32_t>(bytes.size()));
        // Opening does not depend on the content: buffers without MZ are open too, and the header
        // status carries the difference.
        EXPECT_EQ(image.OpenStatus(), kOpenStatusOpen);
        EXPECT_EQ(image.HeaderStatus(), c.headerStatus);
        EXPECT_EQ(image.NewHeaderOffset(), c.newHeaderOffset);
        EXPECT_EQ(image.ImageKind(), c.kind);
        EXPECT_EQ(image.NtHeaders(), nullptr) << "none of these has room for PE headers";
    }
}

TEST(ImageView, NullBytesOpenNothing) {
    // The size is not zero, so the null pointer itself must lead to the no-view status.
    const PeImage image(static_cast<const void*>(nullptr), 100);
    EXPECT_EQ(image.OpenStatus(), kOpenStatusNoView);
    EXPECT_EQ(image.HeaderStatus(), kHeaderStatusNotOpen);
    EXPECT_EQ(image.ImageKind(), kImageKindUnknown);
    EXPECT_EQ(image.NtHeaders(), nullptr);
    EXPECT_EQ(image.DataDirectory(0), nullptr);
}

TEST(ImageView, ClosedViewReadsNothing) {
    TestImage bytes = CodeImage();
    PeImage image(bytes.Data(), bytes.Size());
    // The headers are found before closing, so the failures below come from Close and not from a
    // bad image.
    ASSERT_NE(image.NtHeaders(), nullptr);
    image.Close();
    // A second Close must be harmless.
    image.Close();
    uint16_t magic = 0;
    EXPECT_EQ(image.OpenStatus(), kOpenStatusNotOpen);
    EXPECT_FALSE(image.Read(0, &magic, 2));
    // Even an empty range at offset 0 is refused once the view is closed.
    EXPECT_FALSE(image.Contains(0u, 0u));
    EXPECT_EQ(image.RvaToPointer(0x1000), nullptr);
}

TEST(PeImage, HeadersMustFitTheView) {
    struct Case {
        const char* what;
        std::function<void(TestImage&)> change;
        bool fits;
    };
    // The section table starts at 0x80 + 24 + 224 = 0x178 and its single header takes 40 bytes, so
    // a file of 0x1A0 bytes passes and one of 0x19F does not. Cutting the raw section bytes away
    // does not matter to this check. The optional header is 224 bytes long, so 223 of them lose
    // the last byte of the last data directory.
    const Case cases[] = {
        {"a sound image", [](TestImage&) {}, true},
        {"section table ends at the end of the file",
         [](TestImage& t) { t.Bytes().resize(TestImage::kSectionTable + 40); }, true},
        {"section table one byte short",
         [](TestImage& t) { t.Bytes().resize(TestImage::kSectionTable + 39); }, false},
        {"NumberOfSections 0xFFFF", [](TestImage& t) { t.Put16(TestImage::kNtOffset + 6, 0xFFFF); }, false},
        {"SizeOfOptionalHeader 0xFFFF", [](TestImage& t) { t.Put16(TestImage::kNtOffset + 20, 0xFFFF); },
         false},
        {"data directories cut off", [](TestImage& t) { t.Bytes().resize(TestImage::kOptionalOffset + 223); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestImage bytes = CodeImage();
        c.change(bytes);
        const PeImage image(bytes.Data(), bytes.Size());
        // The kind comes from the signature alone, so it stays PE even where the headers are
        // refused.
        EXPECT_EQ(image.ImageKind(), kImageKindPe);
        EXPECT_EQ(image.NtHeaders() != nullptr, c.fits);
        if (c.fits) {
            EXPECT_EQ(image.NtHeaders(), bytes.Data() + TestImage::kNtOffset);
        }
    }
}

TEST(PeImage, MapsRvasThroughInitialisedSectionBytesOnly) {
    TestImage bytes = CodeImage();
    // A second section with no laid-out size, and one whose raw bytes lie past the file.
    bytes.AddSection(0x2000, 0x600, std::vector<uint8_t>(0x10, 0));
    // Patched afterwards because AddSection takes a virtualSize of 0 to mean the size of the data.
    // Headers are 40 bytes apart and VirtualSize is at offset 8 of each.
    bytes.Put32(TestImage::kSectionTable + 40 + 8, 0);  // VirtualSize 0
    bytes.AddSection(0x3000, 0x610, std::vector<uint8_t>(0x10, 0));
    // Given to AddSection, this offset would make the buffer grow to hold the bytes, and they
    // would then lie inside the view.
    bytes.Put32(TestImage::kSectionTable + 80 + 20, 0x10000);  // PointerToRawData past the end
    const PeImage image(bytes.Data(), bytes.Size());
    ASSERT_NE(image.NtHeaders(), nullptr);
    struct Case {
        uint32_t rva;
        bool hasOffset;
        uint32_t offset;
        bool hasPointer;
    };
    // The offset is rva - VirtualAddress + PointerToRawData: 0x11FF - 0x1000 + 0x400 = 0x5FF, and
    // 0x3004 - 0x3000 + 0x10000 = 0x10004. The file is 0x620 bytes long, so the second one has an
    // offset but no pointer.
    constexpr Case kCases[] = {
        {0x1000, true, 0x400, true},     // first byte
        {0x11FF, true, 0x5FF, true},     // last raw byte
        {0x1200, false, 0, false},       // past SizeOfRawData, below VirtualSize
        {0x0FFF, false, 0, false},       // the headers lie in no section
        {0x2000, false, 0, false},       // VirtualSize 0
        {0x3004, true, 0x10004, false},  // an offset, but outside the view
        {0xFFFFFFFF, false, 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.rva);
        uint32_t offset = 0;
        EXPECT_EQ(image.RvaToOffset(c.rva, &offset), c.hasOffset);
        if (c.hasOffset) {
            EXPECT_EQ(offset, c.offset);
        }
        EXPECT_EQ(image.RvaToPointer(c.rva), c.hasPointer ? bytes.Data() + c.offset : nullptr);
    }
}

TEST(PeImage, DataDirectoryNeedsAnAddressAndAnIndexBelowSixteen) {
    TestImage bytes = CodeImage();
    // 0x1010 lies 0x10 into the section, which gives file offset 0x400 + 0x10 = 0x410.
    bytes.SetDirectory(0, 0x1010, 40);
    bytes.SetDirectory(1, 0x1FF0, 40);  // in no section's raw bytes
    bytes.SetDirectory(2, 0, 0x100);    // a size without an address
    const PeImage image(bytes.Data(), bytes.Size());
    EXPECT_EQ(image.DataDirectory(0), bytes.Data() + 0x410);
    EXPECT_EQ(image.DataDirectory(1), nullptr);
    EXPECT_EQ(image.DataDirectory(2), nullptr);
    EXPECT_EQ(image.DataDirectory(16), nullptr);
    // Multiplied by the entry size 8 in 32 bits, this index wraps round to -8, so the index has to
    // be checked before any offset is made from it.
    EXPECT_EQ(image.DataDirectory(0xFFFFFFFF), nullptr);
}
