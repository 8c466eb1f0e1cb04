/*
 * Runs MemoryDisassembler over small byte arrays in the test's own memory and compares the text it
 * leaves in Text() character by character. DecodeAll drives the decoding: it calls DecodeNext
 * until the first failure and gathers texts, lengths and the details of that failure in a Listing.
 * Expected lines are built from the real address of the bytes, since that can change from run to
 * run. Input runs out in two ways, at the window's end and at a page without access, and both must
 * give the same form of failure line.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DecodeLine.h"
#include "PageFixture.h"
#include "disasm/MemoryDisassembler.h"

using namespace zkexhand;

namespace {

std::string Address32(const void* where) {
    char text[16];
    // Keeps the low 32 bits, which fill the eight hex digits of a line; in a 64-bit build the
    // upper half of the address is dropped.
    std::snprintf(text, sizeof(text), "%08x", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(where)));
    return text;
}

std::string FailureLine(const void* where, const char* bytesHex) {
    std::string line = Address32(where) + " " + bytesHex + "??";
    // Pads to column 26, where the mnemonic starts: with 8b45 the text has 8 + 1 + 4 + 2 = 15
    // characters and gets 11 spaces. Text already that long gets a single space.
    line.append(line.size() < 26 ? 26 - line.size() : 1, ' ');
    return line + "???";
}

struct Listing {
    std::vector<std::string> lines;
    std::vector<uint32_t> lengths;
    std::string failure;
    uint32_t failedLength = 0;
    uintptr_t failedAddress = 0;
};

// Decodes until the first failure, bounded by the window size.
Listing DecodeAll(const void* start, uint32_t length) {
    Listing listing;
    MemoryDisassembler disassembler(reinterpret_cast<uintptr_t>(start), length);
    uintptr_t expectedAddress = reinterpret_cast<uintptr_t>(start);
    // If each success takes at least one byte, at most length calls can succeed, so length + 1
    // calls reach the failure. An empty window still gets its one call.
    for (uint32_t i = 0; i <= length; ++i) {
        uint32_t instructionLength = 0;
        uintptr_t address = 0;
        const bool ok = disassembler.DecodeNext(instructionLength, address);
        EXPECT_EQ(address, expectedAddress);
        if (!ok) {
            listing.failure = disassembler.Text();
            listing.failedLength = instructionLength;
            listing.failedAddress = address;
            break;
        }
        listing.lines.push_back(disassembler.Text());
        listing.lengths.push_back(instructionLength);
        expectedAddress += instructionLength;
    }
    return listing;
}

TEST(MemoryDisassembler, StartsWithAZeroText) {
    const uint8_t code[] = {0x90};
    MemoryDisassembler disassembler(reinterpret_cast<uintptr_t>(code), sizeof(code));
    const char* text = disassembler.Text();
    for (size_t i = 0; i < DisassemblerBase::kTextSize; ++i) ASSERT_EQ(text[i], '\0') << i;
}

TEST(MemoryDisassembler, EmptyWindowFailsAtOnce) {
    const uint8_t code[] = {0x90};
    const Listing listing = DecodeAll(code, 0);
    EXPECT_TRUE(listing.lines.empty());
    EXPECT_EQ(listing.failure, FailureLine(code, ""));
    EXPECT_GE(listing.failedLength, 1u);
}

TEST(MemoryDisassembler, DecodesUpToTheWindowsEnd) {
    // push ebp; mov ebp,esp; mov eax,[ebp+0x8]; ret
    const uint8_t code[] = {0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08, 0xC3};
    const Listing whole = DecodeAll(code, sizeof(code));
    ASSERT_EQ(whole.lines.size(), 4u);
    EXPECT_EQ(whole.lines[2], Address32(code + 3) + " 8b4508           mov     eax,[ebp+0x8]");
    EXPECT_EQ(whole.lines[3], Address32(code + 6) + " c3               ret");
    EXPECT_EQ(whole.lengths, (std::vector<uint32_t>{1, 2, 3, 1}));
    EXPECT_EQ(whole.failure, FailureLine(code + 7, ""));

    // The window ends one byte inside mov eax,[ebp+0x8].
    const Listing cut = DecodeAll(code, 5);
    ASSERT_EQ(cut.lines.size(), 2u);
    EXPECT_EQ(cut.failure, FailureLine(code + 3, "8b45"));
    // Counts the two bytes present and the missing one, so the length reaches past the bytes
    // shown.
    EXPECT_EQ(cut.failedLength, 3u);
    EXPECT_EQ(cut.failedAddress, reinterpret_cast<uintptr_t>(code + 3));
}

TEST(MemoryDisassembler, TreatsUnreadableBytesAsNotAvailable) {
    ReadableThenNoAccess pages;
    ASSERT_TRUE(pages.Ok());
    // nop; then mov eax,[ebp+0x8] whose last byte would lie in the no-access page.
    uint8_t* code = pages.Boundary() - 3;
    code[0] = 0x90;
    code[1] = 0x8B;
    code[2] = 0x45;
    // Only 3 of these 64 bytes can be read, so the page and not the window stops the decoding.
    const Listing listing = DecodeAll(code, 64);
    ASSERT_EQ(listing.lines.size(), 1u);
    EXPECT_EQ(listing.lines[0], Address32(code) + " 90               nop");
    EXPECT_EQ(listing.failure, FailureLine(code + 1, "8b45"));
    EXPECT_EQ(listing.failedLength, 3u);

    // A window that starts in the no-access page decodes nothing and does not fault.
    const Listing none = DecodeAll(pages.Boundary(), 16);
    EXPECT_TRUE(none.lines.empty());
    EXPECT_EQ(none.failure, FailureLine(pages.Boundary(), ""));
}

}  // namespace
