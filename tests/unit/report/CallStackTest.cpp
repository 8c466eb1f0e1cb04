#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TestSink.h"
#include "base/CrashHeap.h"
#include "process/FakeMemory.h"
#include "report/CallStack.h"
#include "report/MemoryDump.h"

using namespace zkexhand;

namespace {

// Three modules at fixed addresses; a pc elsewhere lies in no module.
struct FakeModule {
    uint32_t base, size;
    const char* name;
    bool hasExports;
};
constexpr FakeModule kModules[] = {
    {0x00400000, 0x10000, R"(C:\Apps\host.exe)", false},
    {0x10000000, 0x10000, R"(C:\Apps\fixture.dll)", true},
    {0x7C800000, 0x10000, R"(C:\windows\system32\KERNEL32.dll)", true},
    {0x7D800000, 0x10000, R"(c:\WINDOWS\System32\kernel32.DLL)", true},  // the same file, other case
};

// Answers from the table above. Listing and version data leave a marker line, so a test
// sees where and for what they were asked.
class FakeInspector : public FrameInspector {
  public:
    bool FindLogicalAddress(uint32_t pc, char (&moduleName)[kPathCapacity], SectionOffset* where) override {
        const FakeModule* module = ModuleOf(pc);
        if (module == nullptr) return false;
        std::snprintf(moduleName, sizeof(moduleName), "%s", module->name);
        *where = SectionOffset{1, pc - module->base - 0x1000};
        return true;
    }
    bool FindNearestSymbol(uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* displacement) override {
        // Symbols only for the host, every 0x100 bytes.
        const FakeModule* module = ModuleOf(pc);
        if (module == nullptr || module->hasExports) return false;
        std::snprintf(name, sizeof(name), "Function%X", pc & ~0xFFu);
        *displacement = pc & 0xFF;
        return true;
    }
    bool FindNearestExport(uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* distance) override {
        const FakeModule* module = ModuleOf(pc);
        if (module == nullptr || !module->hasExports) return false;
        std::snprintf(name, sizeof(name), "Export%X", pc & ~0xFFFu);
        *distance = pc & 0xFFF;
        return true;
    }
    void WriteCodeListing(LineWriter& writer, uint32_t pc) override {
        writer.Print("<listing %08X>\r\n", pc);
    }
    void WriteModuleVersionData(LineWriter& writer, const char* modulePath) override {
        writer.Print("<version %s>\r\n", modulePath);
    }

  private:
    static const FakeModule* ModuleOf(uint32_t pc) {
        for (const FakeModule& m : kModules) {
            if (pc >= m.base && pc - m.base < m.size) return &m;
        }
        return nullptr;
    }
};

constexpr char kHeadings[] = "\r\nCall stack:\r\nAddress   Frame\r\n";
constexpr char kVersionHeading[] = "\r\nFile Version Data:\r\n";
constexpr uint32_t kStackBase = 0x0012F000;
constexpr uint32_t kStackSize = 0x1000;

// A stack whose bounds the walk is not told: no dump is cut at its base.
constexpr StackBounds kUnknownStack = {0, 0};

struct Chain {
    FakeMemory memory;
    FakeInspector inspector;
    StackBounds bounds = kUnknownStack;
    Chain() { memory.Map(kStackBase, kStackSize); }
    // The saved frame pointer and return address of the frame at fp.
    void Link(uint32_t fp, uint32_t next, uint32_t ret) {
        memory.PutWord(fp, next);
        memory.PutWord(fp + 4, ret);
    }
    // The walk and the version data of the modules it met, as the report writes them.
    std::string ByFrames(const FrameRegisters& registers) {
        StringSink sink;
        LineWriter writer(sink);
        ModuleNameList modules;
        WriteCallStackByFrames(writer, memory, inspector, registers, bounds, modules);
        WriteFileVersionData(writer, inspector, modules);
        return sink.Text();
    }
    std::string DumpText(uint32_t begin, uint32_t fp) {
        StringSink sink;
        LineWriter writer(sink);
        WriteMemoryDump(writer, memory, begin, FrameDumpRange(begin, fp, bounds).count);
        return sink.Text();
    }
};

// The "address  frame" lines of a call-stack text, in order.
std::vector<std::string> FrameLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        const std::string line = text.substr(at, end - at);
        if (line.size() == 18 && line[0] != ' ' && line.substr(8, 2) == "  ") lines.push_back(line);
        at = end + 2;
    }
    return lines;
}

}  // namespace

TEST(CallStack, FramePointerWalkWritesEveryBlockInOrder) {
    ASSERT_TRUE(CrashHeapCreate());
    Chain chain;
    // The inspector knows symbols in the host only: the host's frame has a symbol line.
    chain.Link(0x0012F020, 0x0012F040, 0x10001234);
    chain.Link(0x0012F040, 0x0012F080, 0x7C801111);
    chain.Link(0x0012F080, 0x0012F0C0, 0);
    const std::string text = chain.ByFrames(FrameRegisters{0x00401010, 0x0012F020, 0x0012F004});
    const std::string expected = std::string(kHeadings) +
                                 "00401010  0012F020\r\n"
                                 "    Filename: C:\\Apps\\host.exe\r\n"
                                 "    Logical Address: 0001:00000010\r\n"
                                 "    Nearest symbol: Function401000+0x10\r\n"
                                 "<listing 00401010>\r\n"
                                 "    Stack Dump\r\n" +
                                 chain.DumpText(0x0012F004, 0x0012F020) +
                                 "10001234  0012F040\r\n"
                                 "    Filename: C:\\Apps\\fixture.dll\r\n"
                                 "    Logical Address: 0001:00000234\r\n"
                                 "    Nearest export: Export10001000+0x234\r\n"
                                 "<listing 10001234>\r\n"
                                 "    Stack Dump\r\n" +
                                 chain.DumpText(0x0012F020, 0x0012F040) +
                                 "7C801111  0012F080\r\n"
                                 "    Filename: C:\\windows\\system32\\KERNEL32.dll\r\n"
                                 "    Logical Address: 0001:00000111\r\n"
                                 "    Nearest export: Export7C801000+0x111\r\n"
                                 "<listing 7C801111>\r\n"
                                 "    Stack Dump\r\n" +
                                 chain.DumpText(0x0012F040, 0x0012F080) + kVersionHeading +
                                 "<version C:\\Apps\\host.exe>\r\n"
                                 "<version C:\\Apps\\fixture.dll>\r\n"
                                 "<version C:\\windows\\system32\\KERNEL32.dll>\r\n";
    EXPECT_EQ(text, expected);
    // The first dump runs from Esp to the byte below Ebp: two lines, the first from 0012F004.
    EXPECT_EQ(chain.DumpText(0x0012F004, 0x0012F020).substr(0, 16 + 12),
              "      0012F000  " + std::string(12, ' '));
}

TEST(CallStack, FramePointerWalkEndsAfterTheBlockOfTheFrameWhoseLinkFails) {
    ASSERT_TRUE(CrashHeapCreate());
    struct Case {
        const char* what;
        uint32_t next, ret;
        size_t frames;  // blocks written
    };
    const Case kCases[] = {
        {"a good link goes on to the next frame", 0x0012F080, 0x00401200, 3},
        {"saved frame pointer not a multiple of 4", 0x0012F082, 0x00401200, 2},
        {"saved frame pointer equal to the frame", 0x0012F040, 0x00401200, 2},
        {"saved frame pointer below the frame", 0x0012F020, 0x00401200, 2},
        {"saved frame pointer in read-only memory", 0x00500000, 0x00401200, 2},
        {"saved frame pointer whose 8 bytes run off the stack", kStackBase + kStackSize - 4, 0x00401200, 2},
        {"return address 0", 0x0012F080, 0, 2},
        {"return address in no module", 0x0012F080, 0x00300000, 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Chain chain;
        chain.memory.Map(0x00500000, 0x100, false);
        chain.Link(0x0012F020, 0x0012F040, 0x00401100);
        chain.Link(0x0012F040, c.next, c.ret);
        chain.Link(0x0012F080, 0x0012F0C0, 0);
        const std::string text = chain.ByFrames(FrameRegisters{0x00401010, 0x0012F020, 0x0012F000});
        const std::vector<std::string> frames = FrameLines(text);
        ASSERT_EQ(frames.size(), c.frames);
        EXPECT_EQ(frames[0], "00401010  0012F020");
        EXPECT_EQ(frames[1], "00401100  0012F040");
        // The last block is complete: its dump up to the byte below its frame, then the closing.
        const std::string tail =
            chain.DumpText(c.frames == 2 ? 0x0012F020 : 0x0012F040, c.frames == 2 ? 0x0012F040 : 0x0012F080) +
            kVersionHeading + "<version C:\\Apps\\host.exe>\r\n";
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    }
}

TEST(CallStack, UnreadableFrameWordsEndTheWalkAndShowAsUnreadable) {
    ASSERT_TRUE(CrashHeapCreate());
    Chain chain;
    // Ebp just past the stack's end: its words cannot be read, the dump's tail shows "??".
    const uint32_t ebp = kStackBase + kStackSize + 0x10;
    const std::string text = chain.ByFrames(FrameRegisters{0x00401010, ebp, kStackBase + kStackSize - 0x10});
    EXPECT_EQ(FrameLines(text), std::vector<std::string>{"00401010  00130010"});
    EXPECT_NE(
        text.find(
            "      00130000  ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??   |  ????????????????\r\n"),
        std::string::npos);
    EXPECT_NE(text.find(kVersionHeading), std::string::npos);
}

TEST(CallStack, NoFirstFrameGivesTheHeadingsOnly) {
    ASSERT_TRUE(CrashHeapCreate());
    for (uint32_t eip : {0u, 0x00300000u}) {
        SCOPED_TRACE(eip);
        Chain chain;
        chain.Link(0x0012F020, 0x0012F040, 0x00401100);
        EXPECT_EQ(chain.ByFrames(FrameRegisters{eip, 0x0012F020, 0x0012F000}),
                  std::string(kHeadings) + kVersionHeading);
    }
}

TEST(CallStack, OneVersionBlockPerModuleInOrderOfFirstAppearance) {
    ASSERT_TRUE(CrashHeapCreate());
    Chain chain;
    chain.Link(0x0012F020, 0x0012F040, 0x7C801000);  // KERNEL32.dll
    chain.Link(0x0012F040, 0x0012F060, 0x00401200);  // host again
    chain.Link(0x0012F060, 0x0012F080, 0x7D801000);  // kernel32 in other letter case
    chain.Link(0x0012F080, 0x0012F0A0, 0x10001000);  // fixture
    chain.Link(0x0012F0A0, 0x0012F0C0, 0);
    const std::string text = chain.ByFrames(FrameRegisters{0x00401010, 0x0012F020, 0x0012F000});
    EXPECT_EQ(FrameLines(text).size(), 5u);
    const std::string versions = text.substr(text.find(kVersionHeading));
    EXPECT_EQ(versions, std::string(kVersionHeading) +
                            "<version C:\\Apps\\host.exe>\r\n"
                            "<version C:\\windows\\system32\\KERNEL32.dll>\r\n"
                            "<version C:\\Apps\\fixture.dll>\r\n");
}

// After a cut walk a second one follows; the version data covers the modules of both, each once.
TEST(CallStack, VersionDataCoversEveryWalkIntoTheSameList) {
    ASSERT_TRUE(CrashHeapCreate());
    Chain chain;
    chain.Link(0x0012F020, 0x0012F040, 0x7C801000);  // KERNEL32.dll
    chain.Link(0x0012F040, 0x0012F060, 0);
    StringSink sink;
    LineWriter writer(sink);
    ModuleNameList modules;
    WriteCallStackByFrames(writer, chain.memory, chain.inspector,
                           FrameRegisters{0x00401010, 0x0012F020, 0x0012F000}, kUnknownStack, modules);
    WriteCallStackByFrames(writer, chain.memory, chain.inspector,
                           FrameRegisters{0x10001010, 0x0012F040, 0x0012F000}, kUnknownStack, modules);
    EXPECT_EQ(FrameLines(sink.Text()).size(), 3u);
    sink.Clear();
    WriteFileVersionData(writer, chain.inspector, modules);
    EXPECT_EQ(sink.Text(), std::string(kVersionHeading) +
                               "<version C:\\Apps\\host.exe>\r\n"
                               "<version C:\\windows\\system32\\KERNEL32.dll>\r\n"
                               "<version C:\\Apps\\fixture.dll>\r\n");
}

TEST(CallStack, WalkWithSymbolsPutsTheSymbolLineBeforeTheExportLine) {
    ASSERT_TRUE(CrashHeapCreate());
    Chain chain;
    StringSink sink;
    LineWriter writer(sink);
    ModuleNameList modules;
    CallStackWriter stack(writer, chain.memory, chain.inspector, kUnknownStack, modules);
    stack.Begin(0x0012F000);
    ASSERT_TRUE(stack.WriteFrame(0x00401234, 0x0012F010));
    ASSERT_TRUE(stack.WriteFrame(0x10002345, 0x0012F020));
    EXPECT_FALSE(stack.WriteFrame(0x00300000, 0x0012F030));
    const std::string& text = sink.Text();
    EXPECT_NE(text.find("    Logical Address: 0001:00000234\r\n"
                        "    Nearest symbol: Function401200+0x34\r\n"
                        "<listing 00401234>\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("    Logical Address: 0001:00001345\r\n"
                        "    Nearest export: Export10002000+0x345\r\n"
                        "<listing 10002345>\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find("00300000"), std::string::npos) << "a frame in no module writes nothing";
}

TEST(CallStack, ReturnAddressesAreNamedAfterTheCodeThatHoldsTheCall) {
    // A call that ends its function returns to the first byte of the next: frames after the
    // first are named at the call's last byte, with the distance from the address itself.
    ASSERT_TRUE(CrashHeapCreate());
    Chain chain;
    StringSink sink;
    LineWriter writer(sink);
    ModuleNameList modules;
    CallStackWriter stack(writer, chain.memory, chain.inspector, kUnknownStack, modules);
    stack.Begin(0x0012F000);
    ASSERT_TRUE(stack.WriteFrame(0x00401300, 0x0012F010));  // the fault: exact
    ASSERT_TRUE(stack.WriteFrame(0x00401400, 0x0012F020));
    ASSERT_TRUE(stack.WriteFrame(0x10003000, 0x0012F030));
    const std::string& text = sink.Text();
    EXPECT_NE(text.find("    Nearest symbol: Function401300+0x0\r\n"), std::string::npos);
    EXPECT_NE(text.find("    Logical Address: 0001:00000400\r\n"
                        "    Nearest symbol: Function401300+0x100\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("    Logical Address: 0001:00002000\r\n"
                        "    Nearest export: Export10002000+0x1000\r\n"),
              std::string::npos);
}

TEST(CallStack, DumpRangeFollowsTheFrameWithinTheStackAndTheCap) {
    constexpr StackBounds kStack = {0x1000, 0x20000};
    struct Case {
        uint32_t begin, fp;
        StackBounds stack;
        uint32_t count, hidden;
    };
    const Case kCases[] = {
        {0x1000, 0x1020, kStack, 0x1F, 0},
        {0x1000, 0x1001, kStack, 0, 0},
        {0x1000, 0x5000, kStack, kMaxDumpBytes - 1, 0},        // exactly the cap
        {0x1000, 0x5001, kStack, kMaxDumpBytes - 1, 1},        // one byte over
        {0x1000, 0x11000, kStack, kMaxDumpBytes - 1, 0xC000},  // 64 KiB
        {0x1F000, 0x900000, kStack, 0xFFF, 0},                 // far above: cut at the base
        {0x1F000, 0x20000, kStack, 0xFFF, 0},                  // up to the base exactly
        {0x1000, 0x900000, kStack, kMaxDumpBytes - 1, 0x1F000 - kMaxDumpBytes},
        {0x1FFFF, 0x30000, kStack, 0, 0},  // the base's last byte only
        {0x1F000, 0x900000, kUnknownStack, kMaxDumpBytes - 1, 0x900000 - 0x1F000 - kMaxDumpBytes},
        {0x30000, 0x900000, kStack, kMaxDumpBytes - 1, 0x8D0000 - kMaxDumpBytes},  // begin off the stack
        {0x1000, 0x1000, kStack, 0xFFFFFFFF,
         0},  // wraps: as it is, the dump writes nothing or one blank line
        {0x2000, 0x1000, kStack, 0xFFFFEFFF, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.begin << " " << c.fp);
        const FrameDump dump = FrameDumpRange(c.begin, c.fp, c.stack);
        EXPECT_EQ(dump.count, c.count);
        EXPECT_EQ(dump.hidden, c.hidden);
    }
}

TEST(CallStack, ALargeFrameShowsItsFirstBytesAndANoteAndNoDumpPassesTheStackBase) {
    ASSERT_TRUE(CrashHeapCreate());
    Chain chain;
    constexpr uint32_t kBig = 0x00200000;
    chain.memory.Map(kBig, 0x8000);
    chain.memory.Map(0x00900000, 0x10);
    chain.bounds = StackBounds{kBig, kBig + 0x8000};
    // The first frame spans 20 KiB; the second's saved link points far above the stack.
    chain.Link(kBig + 0x5000, kBig + 0x7FF0, 0x00401100);
    chain.Link(kBig + 0x7FF0, 0x00900000, 0x00401200);
    const std::string text = chain.ByFrames(FrameRegisters{0x00401010, kBig + 0x5000, kBig});
    ASSERT_EQ(FrameLines(text).size(), 3u);
    const std::string first = chain.DumpText(kBig, kBig + 0x4000);
    EXPECT_NE(text.find("    Stack Dump\r\n" + first +
                        "      (4096 more bytes of this frame not shown)\r\n"
                        "00401100  00207FF0\r\n"),
              std::string::npos);
    // The last frame's dump ends at the stack's last line, without a note.
    const std::string last = chain.DumpText(kBig + 0x7FF0, kBig + 0x8000);
    EXPECT_EQ(last,
              "      00207FF0  00 00 90 00 00 12 40 00 00 00 00 00 00 00 00 00   |  ......@.........\r\n");
    EXPECT_NE(text.find("    Stack Dump\r\n" + last + kVersionHeading), std::string::npos);
    EXPECT_EQ(text.find("      00208000"), std::string::npos);
}

TEST(CallStack, AWalkThatMeetsAFrameItWroteEndsWithANote) {
    ASSERT_TRUE(CrashHeapCreate());
    Chain chain;
    StringSink sink;
    LineWriter writer(sink);
    ModuleNameList modules;
    CallStackWriter stack(writer, chain.memory, chain.inspector, kUnknownStack, modules);
    stack.Begin(0x0012F000);
    ASSERT_TRUE(stack.WriteFrame(0x00401234, 0x0012F010));
    ASSERT_TRUE(stack.WriteFrame(0x00401300, 0x0012F010));  // same frame, other code: goes on
    ASSERT_TRUE(stack.WriteFrame(0x00401234, 0x0012F020));  // same code, other frame: goes on
    const size_t before = sink.Text().size();
    EXPECT_FALSE(stack.WriteFrame(0x00401300, 0x0012F010));
    EXPECT_EQ(sink.Text().substr(before), "    (the frame at 0012F010 repeats: walk ended)\r\n");
    EXPECT_EQ(FrameLines(sink.Text()).size(), 3u);
}

TEST(CallStack, WrappedFrameRangeWritesAtMostOneBlankDumpLine) {
    ASSERT_TRUE(CrashHeapCreate());
    Chain chain;
    StringSink sink;
    LineWriter writer(sink);
    ModuleNameList modules;
    CallStackWriter stack(writer, chain.memory, chain.inspector, kUnknownStack, modules);
    stack.Begin(0x0012F808);
    // A frame below the dump's lower bound, as StackWalk may give: the range wraps.
    ASSERT_TRUE(stack.WriteFrame(0x00401000, 0x0012F806));
    WriteFileVersionData(writer, chain.inspector, modules);
    const std::string& text = sink.Text();
    const size_t dump = text.find("    Stack Dump\r\n") + 16;
    EXPECT_EQ(text.substr(dump, text.find(kVersionHeading) - dump),
              "      0012F800  " + std::string(48, ' ') + "  |  " + std::string(16, ' ') + "\r\n");
}

// A chain of frames whose return addresses all differ, of the given length, ending in a 0
// return address; the walk's text.
std::string WalkOfDistinctFrames(uint32_t frames) {
    FakeMemory memory;
    const uint32_t stackBase = 0x00200000;
    memory.Map(stackBase, 0x10 * (frames + 2));
    for (uint32_t i = 0; i < frames; ++i) {
        memory.PutWord(stackBase + 0x10 * i, stackBase + 0x10 * (i + 1));
        memory.PutWord(stackBase + 0x10 * i + 4, i + 1 < frames ? 0x00401000 + i : 0);
    }
    FakeInspector inspector;
    StringSink sink;
    LineWriter writer(sink);
    ModuleNameList modules;
    WriteCallStackByFrames(writer, memory, inspector, FrameRegisters{0x00400FFF, stackBase, stackBase},
                           kUnknownStack, modules);
    return sink.Text();
}

TEST(CallStack, StopsAfterTheFrameCap) {
    ASSERT_TRUE(CrashHeapCreate());
    const std::string text = WalkOfDistinctFrames(kMaxFrames + 40);
    EXPECT_EQ(FrameLines(text).size(), kMaxFrames);
    const std::string bound = "    (walk stopped at 256 frames)\r\n";
    ASSERT_GE(text.size(), bound.size());
    EXPECT_EQ(text.substr(text.size() - bound.size()), bound);
}

TEST(CallStack, AWalkThatEndsAtTheCapWithoutMoreFramesSaysNothingOfABound) {
    ASSERT_TRUE(CrashHeapCreate());
    const std::string text = WalkOfDistinctFrames(kMaxFrames);
    EXPECT_EQ(FrameLines(text).size(), kMaxFrames);
    EXPECT_EQ(text.find("walk stopped"), std::string::npos);
}

// A recursion: the fault in F, then its return address R in F five times over, then the
// caller C. R's block is written once and followed by the count of the four after it; C's
// dump starts where the last folded frame starts.
TEST(CallStack, ConsecutiveFramesAtOneCodeAddressAreWrittenOnceWithACount) {
    ASSERT_TRUE(CrashHeapCreate());
    Chain chain;
    const uint32_t r = 0x00401234, c = 0x00401300;
    chain.Link(0x0012F010, 0x0012F020, r);
    for (uint32_t fp = 0x0012F020; fp < 0x0012F060; fp += 0x10) chain.Link(fp, fp + 0x10, r);
    chain.Link(0x0012F060, 0x0012F080, c);
    chain.Link(0x0012F080, 0x0012F0A0, 0);
    const std::string text = chain.ByFrames(FrameRegisters{0x00401210, 0x0012F010, 0x0012F000});
    EXPECT_EQ(FrameLines(text),
              (std::vector<std::string>{"00401210  0012F010", "00401234  0012F020", "00401300  0012F080"}));
    const std::string block = "00401300  0012F080\r\n";
    const std::string count = "    (the frame above repeats 4 more times)\r\n";
    ASSERT_NE(text.find(count + block), std::string::npos) << text;
    EXPECT_EQ(text.find(count), text.rfind(count));
    EXPECT_NE(text.find("    Stack Dump\r\n" + chain.DumpText(0x0012F060, 0x0012F080) + kVersionHeading),
              std::string::npos);
}

TEST(CallStack, AWalkThatEndsInsideARecursionStillGivesTheCount) {
    ASSERT_TRUE(CrashHeapCreate());
    Chain chain;
    chain.Link(0x0012F010, 0x0012F020, 0x00401234);
    chain.Link(0x0012F020, 0x0012F030, 0x00401234);
    chain.Link(0x0012F030, 0x0012F040, 0x00401234);
    chain.Link(0x0012F040, 0x0012F030, 0x00401234);  // the link falls: the walk ends here
    const std::string text = chain.ByFrames(FrameRegisters{0x00401210, 0x0012F010, 0x0012F000});
    EXPECT_EQ(FrameLines(text).size(), 2u);
    EXPECT_NE(text.find("    (the frame above repeats 2 more times)\r\n" + std::string(kVersionHeading)),
              std::string::npos)
        << text;
}

// The writer fed frame by frame, as StackWalk feeds it.
struct FrameFeed {
    Chain chain;
    StringSink sink;
    LineWriter writer{sink};
    ModuleNameList modules;
    CallStackWriter stack{writer, chain.memory, chain.inspector, kUnknownStack, modules};
};

// A frame at the same code address that does not rise above the last is written, not folded;
// a frame met again still ends the walk with its note.
TEST(CallStack, OnlyRisingFramesFoldAndAFrameMetAgainStillEndsTheWalk) {
    ASSERT_TRUE(CrashHeapCreate());
    FrameFeed feed;
    feed.stack.Begin(0x0012F000);
    ASSERT_TRUE(feed.stack.WriteFrame(0x00401234, 0x0012F010));
    ASSERT_TRUE(feed.stack.WriteFrame(0x00401234, 0x0012F020));  // folded
    ASSERT_TRUE(feed.stack.WriteFrame(0x00401234, 0x0012F030));  // folded
    const size_t before = feed.sink.Text().size();
    ASSERT_TRUE(feed.stack.WriteFrame(0x00401234, 0x0012F028));  // below the last: written
    EXPECT_FALSE(feed.stack.WriteFrame(0x00401234, 0x0012F010));
    const std::string added = feed.sink.Text().substr(before);
    EXPECT_EQ(added.find("    (the frame above repeats 2 more times)\r\n00401234  0012F028\r\n"), 0u)
        << added;
    const std::string note = "    (the frame at 0012F010 repeats: walk ended)\r\n";
    ASSERT_GE(added.size(), note.size());
    EXPECT_EQ(added.substr(added.size() - note.size()), note);
    EXPECT_EQ(FrameLines(feed.sink.Text()).size(), 2u);
}

// The frames walked are bounded too, folded ones included: a recursion deeper than that stops
// with the bound's line after the count.
TEST(CallStack, ARecursionPastTheWalkBoundStopsWithBothLines) {
    ASSERT_TRUE(CrashHeapCreate());
    FrameFeed feed;
    feed.stack.Begin(0x00100000);
    uint32_t frames = 0;
    while (frames < kMaxWalkedFrames + 10 && feed.stack.WriteFrame(0x00401234, 0x00100010 + 16 * frames))
        ++frames;
    feed.stack.End();
    EXPECT_EQ(frames, kMaxWalkedFrames);
    char expected[128];
    std::snprintf(expected, sizeof(expected),
                  "    (the frame above repeats %u more times)\r\n    (walk stopped at %u frames)\r\n",
                  kMaxWalkedFrames - 1, kMaxWalkedFrames);
    const std::string& text = feed.sink.Text();
    ASSERT_GE(text.size(), std::strlen(expected));
    EXPECT_EQ(text.substr(text.size() - std::strlen(expected)), expected);
}

namespace {
// Exports every 0x1000 bytes, and a symbol table that also names each export's code by its
// decorated name, or names a static function between two exports.
class DecoratedInspector : public FakeInspector {
  public:
    bool FindNearestSymbol(uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* displacement) override {
        const bool inStatic = (pc & 0xFFF) >= 0x800;
        std::snprintf(name, sizeof(name), inStatic ? "static_helper" : "@Export%X@8", pc & ~0xFFFu);
        *displacement = pc & (inStatic ? 0x7FF : 0xFFF);
        return true;
    }
};
}  // namespace

TEST(CallStack, ASymbolThatIsOnlyTheExportsDecoratedNameGivesNoSymbolLine) {
    ASSERT_TRUE(CrashHeapCreate());
    Chain chain;
    DecoratedInspector inspector;
    StringSink sink;
    LineWriter writer(sink);
    ModuleNameList modules;
    CallStackWriter stack(writer, chain.memory, inspector, kUnknownStack, modules);
    stack.Begin(0x0012F000);
    ASSERT_TRUE(stack.WriteFrame(0x10002345, 0x0012F010));
    ASSERT_TRUE(stack.WriteFrame(0x10003845, 0x0012F020));
    const std::string& text = sink.Text();
    EXPECT_NE(text.find("    Logical Address: 0001:00001345\r\n"
                        "    Nearest export: Export10002000+0x345\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    Nearest symbol: static_helper+0x45\r\n"
                        "    Nearest export: Export10003000+0x845\r\n"),
              std::string::npos)
        << text;
}

namespace {

// The host's code at 00401000..00401100 has an unwind table: a function that pushes one word
// (CFA esp+8 from its second byte on). Nothing else has one.
class TableInspector : public FakeInspector {
  public:
    static constexpr uint32_t kTable = 0x00405000;
    bool FindUnwindTable(uint32_t pc, CfiSection* table) override {
        if (pc < 0x00400000 || pc >= 0x00410000) return false;
        *table = CfiSection{kTable, sizeof(kEhFrame)};
        return true;
    }
    // A "zR" CIE (pc-relative pointers, data factor -4, CFA esp+4, return address at CFA-4) and
    // one FDE: advance 1, def_cfa_offset 8.
    static constexpr uint8_t kEhFrame[] = {
        0x14, 0,    0,    0,    0,    0,    0,    0,    1, 'z',  'R', 0,    1,    0x7C, 8,
        1,    0x1B, 0x0C, 4,    4,    0x88, 1,    0,    0, 0x10, 0,   0,    0,    0x1C, 0,
        0,    0,    0xE0, 0xBF, 0xFF, 0xFF, 0x00, 0x01, 0, 0,    0,   0x41, 0x0E, 8,
    };
};

std::vector<std::string> TableWalk(FakeMemory& memory, const StackBounds& bounds) {
    TableInspector inspector;
    memory.Map(TableInspector::kTable, sizeof(TableInspector::kEhFrame), false)
        .assign(std::begin(TableInspector::kEhFrame), std::end(TableInspector::kEhFrame));
    StringSink sink;
    LineWriter writer(sink);
    ModuleNameList modules;
    // A frameless function at 00401010 whose caller keeps its frame pointer in ebp (0012F040).
    WriteCallStackByFrames(writer, memory, inspector, FrameRegisters{0x00401010, 0x0012F040, 0x0012F008},
                           bounds, modules);
    return FrameLines(sink.Text());
}

}  // namespace

TEST(CallStack, AFrameWithAnUnwindTableLeadsToTheCallerTheFrameChainWouldSkip) {
    ASSERT_TRUE(CrashHeapCreate());
    Chain chain;
    chain.memory.PutWord(0x0012F00C, 0x00401234);  // the return address the push left below it
    chain.Link(0x0012F040, 0x0012F080, 0x10001234);
    chain.Link(0x0012F080, 0x0012F0C0, 0);
    // The caller at 00401234 has no table: the walk goes on by the chain from its ebp.
    EXPECT_EQ(TableWalk(chain.memory, StackBounds{kStackBase, kStackBase + kStackSize}),
              (std::vector<std::string>{"00401010  0012F010", "00401234  0012F040", "10001234  0012F080"}));
    // A table whose CFA would leave the stack is not taken: the frame chain alone, as without one.
    EXPECT_EQ(TableWalk(chain.memory, StackBounds{kStackBase, 0x0012F00C}),
              (std::vector<std::string>{"00401010  0012F040", "10001234  0012F080"}));
}
