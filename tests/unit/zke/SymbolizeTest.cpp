#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZkeFiles.h"
#include "image/TestImage.h"
#include "reader/SampleReport.h"
#include "triage/DebugInfo.h"

using namespace zkexhand;

// Symbolize over the hand-made report (Z:\app\Host.exe, listing bytes 8b4004 832805 c3 at
// 004015b0, c3 at 004015c5) and module files built byte by byte: the build check, the map
// file beside the module, and files that are not what their names say.

namespace {

// The sample's Modules section names Host.exe by code id 5F3A1B2C12000.
constexpr uint32_t kReportTimeStamp = 0x5F3A1B2C;

// Host.exe as the report shows it: image base 0x400000, section 1 at RVA 0x1000.
std::string HostImage(uint8_t firstByte = 0x8B, uint32_t rawOffset = 0x400,
                      uint32_t timeStamp = kReportTimeStamp, uint32_t textSize = 0x600) {
    std::vector<uint8_t> text(textSize, 0xCC);
    const uint8_t code[] = {firstByte, 0x40, 0x04, 0x83, 0x28, 0x05, 0xC3};
    std::copy(std::begin(code), std::end(code), text.begin() + 0x5B0);
    text[0x5C5] = 0xC3;
    TestImage image;
    image.Put32(TestImage::kOptionalOffset + 28, 0x400000);
    image.AddSection(0x1000, 0x400, text);
    image.Put32(TestImage::kNtOffset + 8, timeStamp);
    image.Put32(TestImage::kOptionalOffset + 56, 0x12000);  // SizeOfImage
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

// The sample as a log written before reports named their modules' ids.
std::string ReportWithoutIds() {
    Sections sections;
    sections.threads.clear();
    sections.modules.clear();
    sections.system.clear();
    return sections.Text();
}

}  // namespace

TEST(Symbolize, AddsMapSourcesToFramesAndScanLinesOfTheMatchingBuild) {
    TempFolder folder("symbolize-match");
    const std::string report = ReportWithoutIds();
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
    const std::string report = ReportWithoutIds();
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
        EXPECT_EQ(run.err.find("zke: no symbols for Host.exe\n"),
                  run.err.rfind("zke: no symbols for Host.exe\n"));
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

// A report with a Modules section: the ids decide, whatever the bytes; the other threads'
// lines get their sources too, the EIP line at its own address.
TEST(Symbolize, TakesTheFileWithTheReportsIdsAndRefusesOthersAloud) {
    TempFolder folder("symbolize-ids");
    const std::string report = Sections().Text();
    const std::string log = folder.Write("a.ZKE", report);
    // The same bytes as the report's build, another time stamp: another build by its ids.
    folder.Write("a/Host.exe", HostImage(0x8B, 0x400, 0x11111111));
    folder.Write("a/Host.map", kMap);
    // A store tree; its build's section reaches the parked thread's code.
    folder.Write("b/Host.exe/5F3A1B2C12000/Host.exe", HostImage(0x8B, 0x400, kReportTimeStamp, 0x800));
    folder.Write("b/Host.exe/5F3A1B2C12000/Host.map",
                 std::string(kMap) +
                     "                0x00401690                Parking\n"
                     "                0x004016a0                ParkedWait\n");
    const ZkeRun run = Zke({"symbolize", log, "--symbols", folder.Path("a"), folder.Path("b")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Host.exe: code id 1111111112000, not the report's 5F3A1B2C12000 / "
                           "0123456789ABCDEF0123456789ABCDEF1, refused\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(WithoutAdded(run.out), report);
    // The EIP line is where the thread stands; the lines under it are return addresses.
    EXPECT_NE(run.out.find("ParkedWait+0x20\r\n    Source: Parking\r\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Nested+0x10\r\n    Source: ParkedWait\r\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("    Logical Address: 0001:000005B3\r\n    Source: ApplyDiscount\r\n"),
              std::string::npos);
    // Only the old build by that name: nothing symbolized.
    const ZkeRun refused = Zke({"symbolize", log, "--symbols", folder.Path("a")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(Added(refused.out),
              std::vector<std::string>(Added(refused.out).size(),
                                       "    Source: Host.exe does not match (code id 5F3A1B2C12000)"));
    EXPECT_NE(refused.err.find("zke: no symbols for Host.exe\n"), std::string::npos);
}

// A module name in the report's code page (1252: 0xF4 is ô) finds its file, whose name on
// disk is UTF-8.
TEST(Symbolize, FindsANameInTheReportsCodePage) {
    TempFolder folder("symbolize-codepage");
    std::string report = ReportWithoutIds();
    for (size_t at = report.find("Host.exe"); at != std::string::npos; at = report.find("Host.exe", at))
        report.replace(at, 8, "H\xF4st.exe");
    report.insert(report.size() - std::strlen(kReportEndLine) - 2, "\r\nSystem:\r\n    Code page: 1252\r\n");
    const std::string log = folder.Write("a.ZKE", report);
    const std::filesystem::path symbols = std::filesystem::u8path(folder.Path("symbols"));
    std::filesystem::create_directories(symbols);
    const std::string image = HostImage();
    std::ofstream(symbols / std::filesystem::u8path("H\xC3\xB4st.exe"), std::ios::binary) << image;
    std::ofstream(symbols / std::filesystem::u8path("H\xC3\xB4st.map"), std::ios::binary) << kMap;
    const ZkeRun run = Zke({"symbolize", log, "--symbols", folder.Path("symbols")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("    Logical Address: 0001:000005B3\r\n    Source: ApplyDiscount\r\n"),
              std::string::npos)
        << run.err;
}

TEST(Symbolize, ReadsWhereEachFunctionOfAnAnswerBegins) {
    // llvm-symbolizer --verbose: an inlined frame, the function it lies in, then the end.
    const std::vector<std::string> lines = {"h(int)",
                                            "  Filename: /src/1.1/b.c\r",
                                            "  Function start filename: /src/1.1/b.c",
                                            "  Function start line: 41",
                                            "  Function start address: 0x1132",
                                            "  Line: 43",
                                            "  Column: 12",
                                            "_Z1gi",
                                            "  Filename: C:\\src\\b.c",
                                            "  Function start filename: C:\\src\\b.h",
                                            "  Function start line: 6",
                                            "  Line: 8",
                                            "  Column: 10",
                                            "",
                                            "ignored"};
    const SourceAnswer answer = ParseSymbolizerAnswer(lines);
    ASSERT_EQ(answer.frames.size(), 2u);
    EXPECT_EQ(answer.frames[0].function, "h(int)");
    EXPECT_EQ(answer.frames[0].file, "b.c");
    EXPECT_EQ(answer.frames[0].line, 43u);
    EXPECT_EQ(answer.frames[0].functionFile, "b.c");
    EXPECT_EQ(answer.frames[0].functionLine, 41u);
    EXPECT_EQ(answer.frames[1].function, "g(int)");
    EXPECT_EQ(answer.frames[1].file, "b.c");
    EXPECT_EQ(answer.frames[1].functionFile, "b.h");
    EXPECT_EQ(answer.frames[1].functionLine, 6u);

    // A function without lines, and nothing found.
    const SourceAnswer bare = ParseSymbolizerAnswer(
        {"g", "  Filename: ??", "  Function start address: 0x1130", "  Line: 0", "  Column: 0", ""});
    ASSERT_EQ(bare.frames.size(), 1u);
    EXPECT_EQ(bare.frames[0].function, "g");
    EXPECT_EQ(bare.frames[0].file, "");
    EXPECT_EQ(bare.frames[0].line, 0u);
    EXPECT_EQ(bare.frames[0].functionLine, 0u);
    EXPECT_FALSE(ParseSymbolizerAnswer({"??", "  Filename: ??", "  Line: 0", "  Column: 0", ""}).Found());
}
