#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TestSink.h"
#include "report/CodeListing.h"

using namespace zkexhand;

namespace {

struct Listing {
    std::vector<std::string> lines;  // without their CR LF
    int writes = 0;
    bool allEndInCrLf = true;
};

Listing ListAt(uintptr_t address) {
    StringSink sink;
    LineWriter writer(sink);
    WriteCodeListing(writer, address);
    Listing listing;
    listing.writes = sink.Writes();
    const std::string& text = sink.Text();
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            listing.allEndInCrLf = false;
            break;
        }
        listing.lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return listing;
}

// The address column as the disassembler prints it: the low 32 bits, lower-case hex.
std::string AddressText(uintptr_t address) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(address & 0xFFFFFFFFu));
    return text;
}

// The 7-character marker, a blank, then the decoded line's address.
std::string Marker(const std::string& line) {
    return line.substr(0, 7);
}
std::string LineAddress(const std::string& line) {
    return line.substr(8, 8);
}

int MarkedLines(const Listing& listing) {
    int marked = 0;
    for (const std::string& line : listing.lines) marked += Marker(line) == "------>";
    return marked;
}

// Code bytes with the listed address in the middle, so every window lies inside them.
struct Code {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(256, 0x90);
    uintptr_t Address() const { return reinterpret_cast<uintptr_t>(bytes.data()) + 128; }
    void Fill(int from, int to, uint8_t value) {
        for (int i = from; i < to; ++i) bytes[128 + i] = value;
    }
};

}  // namespace

TEST(CodeListing, WindowOfOneByteInstructionsHoldsAll128Lines) {
    Code code;
    code.Fill(-128, 128, 0xCC);
    const Listing listing = ListAt(code.Address());
    EXPECT_EQ(listing.writes, 1) << "the listing goes out in one write";
    EXPECT_TRUE(listing.allEndInCrLf);
    ASSERT_EQ(listing.lines.size(), 128u);
    EXPECT_EQ(MarkedLines(listing), 1);
    for (size_t i = 0; i < listing.lines.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& line = listing.lines[i];
        EXPECT_EQ(LineAddress(line), AddressText(code.Address() - 64 + i))
            << "decoding starts 64 bytes before";
        EXPECT_EQ(Marker(line), i == 64 ? "------>" : "       ");
        EXPECT_EQ(line.size() + 2, 45u);
        EXPECT_EQ(line.substr(16), " cc" + std::string(15, ' ') + "int" + std::string(5, ' ') + "3");
    }
}

TEST(CodeListing, AddressReachedOnlyFromItselfStartsTheListing) {
    Code code;
    // Operand-size prefixes before the address: every earlier start either swallows the
    // address into one prefixed instruction or runs past 16 bytes and fails.
    code.Fill(-64, 0, 0x66);
    const Listing listing = ListAt(code.Address());
    ASSERT_EQ(listing.lines.size(), 64u);
    EXPECT_EQ(Marker(listing.lines[0]), "------>");
    EXPECT_EQ(LineAddress(listing.lines[0]), AddressText(code.Address()));
    EXPECT_EQ(MarkedLines(listing), 1);
    EXPECT_EQ(LineAddress(listing.lines.back()), AddressText(code.Address() + 63));
}

TEST(CodeListing, AddressInsideAnInstructionIsReachedFromALaterStart) {
    Code code;
    code.Fill(-2, -1, 0xB8);  // mov eax,imm32 over the address, as decoded from every start up to here
    const Listing listing = ListAt(code.Address());
    ASSERT_EQ(listing.lines.size(), 65u);
    EXPECT_EQ(LineAddress(listing.lines[0]), AddressText(code.Address() - 1));
    EXPECT_EQ(Marker(listing.lines[1]), "------>");
    EXPECT_EQ(LineAddress(listing.lines[1]), AddressText(code.Address()));
    EXPECT_EQ(MarkedLines(listing), 1);
}

TEST(CodeListing, UnreadableAddressGivesItsMarkedFailureLine) {
    const Listing listing = ListAt(0x1000);
    EXPECT_EQ(listing.writes, 1);
    ASSERT_EQ(listing.lines.size(), 1u);
    EXPECT_EQ(listing.lines[0], "------> 00001000 ??" + std::string(15, ' ') + "???");
}
