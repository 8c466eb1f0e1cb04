/*
 * Tests the translation of an address in a loaded module to a section number, counted from 1, and
 * an offset into that section. MakeImage builds the headers in an ordinary buffer, and
 * FindSectionOffset reads them there through the buffer's real address. One test tables the
 * matching rule, the other spoils the offset that leads to the headers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "process/LogicalAddress.h"

using namespace zkexhand;

namespace {
struct SectionSpec {
    uint32_t start, virtualSize, rawSize;
};

// A module image in memory with just the fields the section search reads.
std::vector<unsigned char> MakeImage(const std::vector<SectionSpec>& sections) {
    std::vector<unsigned char> image(0x400, 0);
    const uint32_t newHeader = 0x80;
    const uint16_t optionalSize = 0xE0;
    std::memcpy(&image[0x3C], &newHeader, 4);
    const uint16_t count = static_cast<uint16_t>(sections.size());
    std::memcpy(&image[newHeader + 6], &count, 2);
    std::memcpy(&image[newHeader + 20], &optionalSize, 2);
    // The section table follows the optional header: 0x80 + 24 + 0xE0 puts it at 0x178, which
    // leaves room for 16 entries of 40 bytes in the 0x400-byte image.
    size_t at = newHeader + 24 + optionalSize;
    for (const SectionSpec& s : sections) {
        std::memcpy(&image[at + 8], &s.virtualSize, 4);
        std::memcpy(&image[at + 12], &s.start, 4);
        std::memcpy(&image[at + 16], &s.rawSize, 4);
        at += 40;
    }
    return image;
}
}  // namespace

TEST(FindSectionOffset, FollowsTheSectionRule) {
    struct Case {
        std::vector<SectionSpec> sections;
        uint32_t relative;
        bool found;
        uint32_t section, offset;
    };
    // A section reaches as far as the larger of its two sizes, end included: the first covers
    // 0x1000 to 0x2000 and the second 0x2000 to 0x2600.
    const std::vector<SectionSpec> two = {{0x1000, 0x1000, 0x1000}, {0x2000, 0x500, 0x600}};
    const Case kCases[] = {
        {two, 0x1234, true, 1, 0x234},
        {two, 0x2000, true, 1, 0x1000},  // upper end included, first match wins
        {two, 0x2001, true, 2, 0x1},
        {two, 0x2600, true, 2, 0x600},  // raw size larger than virtual size
        {two, 0x2601, false, 0, 0},
        {two, 0x0800, false, 0, 0},  // inside the headers
        {{{0x1000, 0, 0x200}}, 0x1100, true, 1, 0x100},
        {{}, 0x1000, false, 0, 0},
        // An extent reaching past 4 GiB does not wrap into a match below its start.
        {{{0x1000, 0xFFFFFFFF, 0}}, 0x0FFF, false, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.relative);
        const std::vector<unsigned char> image = MakeImage(c.sections);
        const uintptr_t base = reinterpret_cast<uintptr_t>(image.data());
        SectionOffset where{0, 0};
        // The addresses asked about lie past the 0x400-byte buffer, so the search may compare them
        // with the section table but must not read at them.
        ASSERT_EQ(FindSectionOffset(base, base + c.relative, &where), c.found);
        if (c.found) {
            EXPECT_EQ(where.section, c.section);
            EXPECT_EQ(where.offset, c.offset);
        }
    }
}

TEST(FindSectionOffset, UnreadableHeadersGiveFalse) {
    std::vector<unsigned char> image = MakeImage({{0x1000, 0x1000, 0x1000}});
    // e_lfanew pointing far outside any mapping.
    const uint32_t wild = 0x7FFF0000;
    std::memcpy(&image[0x3C], &wild, 4);
    SectionOffset where{0, 0};
    const uintptr_t base = reinterpret_cast<uintptr_t>(image.data());
    // With an intact header offset this address would be section 1, offset 0x100.
    EXPECT_FALSE(FindSectionOffset(base, base + 0x1100, &where));
}
