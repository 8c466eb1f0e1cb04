#include <gtest/gtest.h>

#include "image/TestImage.h"
#include "triage/MapFile.h"

using namespace zkexhand;

namespace {

// Sections at RVA 0x1000 (.text, 0x600 bytes) and 0x2000 (data), image base 0x400000.
std::vector<uint8_t> TwoSections() {
    // The preferred base has to match the addresses in the map texts: 0x00401010 - 0x400000 is RVA
    // 0x1010. In the file, the second section follows directly on the first, at 0x400 + 0x600 =
    // 0xA00.
    TestImage image;
    image.Put32(TestImage::kOptionalOffset + 28, 0x400000);
    image.AddSection(0x1000, 0x400, std::vector<uint8_t>(0x600, 0x90));
    image.AddSection(0x2000, 0xA00, std::vector<uint8_t>(0x200, 0));
    return image.Bytes();
}

}  // namespace

TEST(MapFile, ReadsBothLinkersLayouts) {
    const std::vector<uint8_t> bytes = TwoSections();
    const PeImage image(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_NE(image.NtHeaders(), nullptr);
    // Three lines count as symbols. The absolute entry in section 0000 and the entry point line
    // don't, though both contain a section and an offset.
    const std::string msvc =
        " Host\r\n\r\n Preferred load address is 0000000000400000\r\n\r\n"
        "  Address         Publics by Value              Rva+Base               Lib:Object\r\n\r\n"
        " 0001:00000000       _Level2                    0000000000401000     host.obj\r\n"
        " 0001:00000010       ?Run@@YAXXZ                0000000000401010 f   host.obj\r\n"
        " 0002:00000000       _g_data                    0000000000402000     host.obj\r\n"
        " 0000:00000000       ___safe_se_handler_count   0000000000000000     <absolute>\r\n"
        "\r\n entry point at         0001:00000000\r\n";
    // Again three symbols, among lines that look much like them: section and object lines have a
    // size after the address, the ALIGN line is an assignment, and _tiny at 0x10 lies below the
    // image base. Addresses may have 8 or 16 digits.
    const std::string gnu =
        ".text           0x00401000      0x600\r\n"
        " .text          0x00401000       0x30 /tmp/ccA.o\r\n"
        "                0x00401000                _Level2\r\n"
        "                0x00401010                __Z3Runv\r\n"
        "                0x00401020                . = ALIGN (0x4)\r\n"
        " .text.startup\r\n"
        "                0x00401030       0x20 /tmp/ccA.o\r\n"
        "                0x0000000000402000                _g_data\r\n"
        "                0x00000010                _tiny\r\n";
    for (const std::string& text : {msvc, gnu}) {
        MapFile map;
        ASSERT_TRUE(map.Read(text, image));
        EXPECT_EQ(map.Size(), 3u);
        EXPECT_EQ(map.Nearest(0x1000, image), "Level2");
        EXPECT_EQ(map.Nearest(0x100F, image), "Level2");
        // 0x15FF is the last byte of .text, so the last symbol there reaches to the section's end.
        // The GNU name is demangled, and the Microsoft C++ name is left decorated.
        EXPECT_EQ(map.Nearest(0x15FF, image), text == gnu ? "Run()" : "?Run@@YAXXZ");
        EXPECT_EQ(map.Nearest(0x0FFF, image), "") << "below every symbol";
        EXPECT_EQ(map.Nearest(0x2004, image), "g_data");
        // g_data is the nearest symbol below 0x3000, but the second section has ended by then, so
        // no name is given.
        EXPECT_EQ(map.Nearest(0x3000, image), "") << "in no section";
    }
    MapFile none;
    EXPECT_FALSE(none.Read("no symbols here\r\n", image));
}

// Names as each linker writes them: GNU ld demangles C++ names (spaces and all) and takes the
// i386 underscore off unless told --no-demangle; MSVC maps keep decorated names, which may
// also hold spaces where a tool wrote them undecorated.
TEST(MapFile, NamesAsTheProgramSpellsThem) {
    const std::vector<uint8_t> bytes = TwoSections();
    const PeImage image(bytes.data(), static_cast<uint32_t>(bytes.size()));
    struct Case {
        const char* what;
        std::string text;
        uint32_t rva;
        const char* name;
    };
    const std::string gnuHead = ".text           0x00401000      0x600\n";
    const std::string msvcHead =
        "  Address         Publics by Value              Rva+Base               Lib:Object\n\n";
    // Exactly one underscore is taken off: ___tmainCRTStartup becomes __tmainCRTStartup, and a
    // main that has none stays main. Stdcall and fastcall names lose their @ and byte count as
    // well. Names with spaces must come through whole, so a line can't simply be cut at the first
    // blank; in the Microsoft layout the name ends before the address, and the flags f and i after
    // it are no part of it.
    const Case cases[] = {
        {"ld, demangled C++",
         gnuHead + "                0x00401010                Order::total() const\n"
                   "                0x00401040                main\n",
         0x1020, "Order::total() const"},
        {"ld, an operator with spaces and templates",
         gnuHead + "                0x00401010                std::vector<int, std::allocator<int> "
                   ">::at(unsigned int)\n",
         0x1011, "std::vector<int, std::allocator<int> >::at(unsigned int)"},
        {"ld, demangled stdcall", gnuHead + "                0x00401010                Std@4\n", 0x1010,
         "Std"},
        {"ld --no-demangle",
         gnuHead + "                0x00401010                __ZNK5Order5totalEv\n"
                   "                0x00401040                _main\n"
                   "                0x00401050                _Std@4\n"
                   "                0x00401060                ___tmainCRTStartup\n",
         0x1010, "Order::total() const"},
        {"ld --no-demangle, C",
         gnuHead + "                0x00401040                _main\n"
                   "                0x00401060                ___tmainCRTStartup\n",
         0x1060, "__tmainCRTStartup"},
        {"ld --no-demangle, stdcall",
         gnuHead + "                0x00401040                _main\n"
                   "                0x00401050                _Std@4\n",
         0x1050, "Std"},
        {"ld, a long section name's second line is no symbol",
         gnuHead + "                0x00401010                Level2\n .text.startup\n"
                   "                0x00401030       0x20 /tmp/ccA.o\n",
         0x1030, "Level2"},
        {"MSVC, decorated",
         msvcHead + " 0001:00000010       _Level5                    00401010 f   host.obj\n"
                    " 0001:00000020       @Fast@8                    00401020 f   host.obj\n",
         0x1020, "Fast"},
        {"MSVC, a name with spaces",
         msvcHead + " 0001:00000010       Order::total(void) const   0000000000401010 f i host.obj\n", 0x1010,
         "Order::total(void) const"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MapFile map;
        // Fatal, since a lookup in a map that could not be read would only repeat the failure
        // under another message.
        ASSERT_TRUE(map.Read(c.text, image));
        EXPECT_EQ(map.Nearest(c.rva, image), c.name);
    }
}

// 16 MiB of garbage lines: read through, nothing taken for a symbol.
TEST(MapFile, GarbageIsReadThroughAndGivesNothing) {
    const std::vector<uint8_t> bytes = TwoSections();
    const PeImage image(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // 16,777,216 bytes. Line breaks turn up by chance among them, as do null bytes, so the reader
    // gets many lines of uneven length.
    std::string garbage(16 << 20, '\0');
    uint32_t state = 12345;
    for (char& c : garbage) {
        // Unsigned overflow wraps by definition and the seed is fixed, so each run produces the
        // same bytes.
        state = state * 1103515245 + 12345;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after short
        // periods.
        c = static_cast<char>(state >> 16);
    }
    MapFile map;
    EXPECT_FALSE(map.Read(garbage, image));
}
