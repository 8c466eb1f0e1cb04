#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZkeFiles.h"
#include "image/TestImage.h"
#include "reader/SampleReport.h"

// Symbolize over the hand-made report (Z:\app\Host.exe, listing bytes 8b4004 832805 c3 at
// 004015b0, c3 at 004015c5) and module files built byte by byte: the build check, the map
// file beside the module, and files that are not what their names say.

namespace {

// Host.exe as the report shows it: image base 0x400000, section 1 at RVA 0x1000.
std::string HostImage(uint8_t firstByte = 0x8B, uint32_t rawOffset = 0x400) {
    std::vector<uint8_t> text(0x600, 0xCC);
    const uint8_t code[] = {firstByte, 0x40, 0x04, 0x83, 0x28, 0x05, 0xC3};
    std::copy(std::begin(code), std::end(code), text.begin() + 0x5B0);
    text[0x5C5] = 0xC3;
    TestImage image;
    image.Put32(TestImage::kOptionalOffset + 28, 0x400000);
    image.AddSection(0x1000, 0x400, text);
    image.Put32(TestImage::kSectionTable + 20, rawOffset);  // PointerToRawData
    return std::string(image.Bytes().begin(), image.Bytes().end());
}

// As GNU ld writes it: names as the program spells them.
const char kMap[] =
    "                0x004015b0                ApplyDiscount\n"
    "                0x004015c0                Caller\n";

// The lines that symbolize added, in order.
std::vector<std::string> Added(const std::string& out) {
    std::vector<std::string> added;
    for (size_t at = out.find("    Source: "); at != std::string::npos; at = out.find("    Source: ", at + 1))
        added.push_back(out.substr(at, out.find("\r\n", at) - at));
    return added;
}

std::string WithoutAdded(std::string out) {
    for (size_t at = out.find("    Source: "); at != std::string::npos; at = out.find("    Source: ", at))
        out.erase(at, out.find("\r\n", at) + 2 - at);
    return out;
}

}  // namespace

TEST(Symbolize, AddsMapSourcesToFramesAndScanLinesOfTheMatchingBuild) {
    TempFolder folder("symbolize-match");
    const std::string report = Sections().Text();
    const std::string log = folder.Write("a.ZKE", report);
    folder.Write("wrong/sub/HOST.EXE", HostImage(0x8A));  // same name, other code
    folder.Write("right/Host.exe", HostImage());
    folder.Write("right/host.MAP", kMap);
    const ZkeRun run = Zke({"symbolize", log, "--symbols", folder.Path("wrong"), folder.Path("right")});
    EXPECT_EQ(run.status, 0) << run.err;
    // Frame 0 at the fault, frame 1 and the first scan line at return address 004015C5 (the
    // call before it lies in Caller); the second scan line lies beyond the section.
    EXPECT_EQ(Added(run.out), (std::vector<std::string>{"    Source: ApplyDiscount", "    Source: Caller",
                                                        "    Source: Caller"}));
    EXPECT_EQ(WithoutAdded(run.out), report);
    EXPECT_NE(run.out.find("    Logical Address: 0001:000005B3\r\n    Source: ApplyDiscount\r\n"),
              std::string::npos);
    EXPECT_NE(run.out.find("ApplyDiscount+0x15\r\n    Source: Caller\r\n"), std::string::npos);
}

TEST(Symbolize, OtherBuildsAndFilesThatAreNotPeAreNamedNeverRead) {
    const std::string report = Sections().Text();
    struct Case {
        const char* name;
        std::string file;
        const char* added;  // the line under each Host.exe line, or null for none
        const char* message;
    };
    TestImage wild;  // a section table that runs far beyond the file
    wild.Put16(TestImage::kNtOffset + 6, 0xFFFF);
    const Case cases[] = {
        {"another build", HostImage(0x8A), "    Source: Host.exe does not match", nullptr},
        {"section bytes outside the file", HostImage(0x8B, 0xFFFFF000), "    Source: Host.exe does not match",
         nullptr},
        {"not a PE file", "MZ" + std::string(300, '\x01'), nullptr, "not a PE file"},
        {"a wild section table", std::string(wild.Bytes().begin(), wild.Bytes().end()), nullptr,
         "not a PE file"},
        {"empty", "", nullptr, "not a PE file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder("symbolize-bad");
        const std::string log = folder.Write("a.ZKE", report);
        folder.Write("symbols/Host.exe", c.file);
        folder.Write("symbols/Host.map", kMap);
        const ZkeRun run = Zke({"symbolize", log, "--symbols", folder.Path("symbols")});
        // Nothing symbolized at all: status 1, and the module named once.
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("zke: no symbols for Host.exe\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("zke: no symbols for Host.exe\n"), run.err.rfind("zke: no symbols for Host.exe\n"));
        EXPECT_EQ(WithoutAdded(run.out), report);
        const std::vector<std::string> added = Added(run.out);
        if (c.added == nullptr) {
            EXPECT_TRUE(added.empty());
        } else {
            EXPECT_EQ(added, std::vector<std::string>(4, c.added));
        }
        if (c.message != nullptr) {
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        }
    }
}
