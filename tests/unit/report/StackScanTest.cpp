#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FakeMemory.h"
#include "TestSink.h"
#include "image/TestImage.h"
#include "report/StackScan.h"

namespace {

constexpr uint32_t kHostBase = 0x00400000;
constexpr uint32_t kLibraryBase = 0x10000000;
constexpr uint32_t kScnCode = 0x60000020;  // code, execute, read
constexpr uint32_t kScnData = 0xC0000040;  // initialised data, read, write

// Return addresses in the host's code section (at 0x401000), each after a call form, and
// words that point into code but not after a call.
constexpr uint32_t kAfterCallRel = 0x401105;   // E8 rel32
constexpr uint32_t kAfterCallEax = 0x401202;   // FF D0
constexpr uint32_t kAfterCallMem = 0x401306;   // FF 15 disp32
constexpr uint32_t kAfterCallSib = 0x401407;   // FF 14 85 disp32
constexpr uint32_t kAfterCallSeg = 0x401503;   // 3E FF D0
constexpr uint32_t kAfterJump = 0x401605;      // E9 rel32
constexpr uint32_t kAfterJumpEax = 0x401702;   // FF E0
constexpr uint32_t kFunctionStart = 0x401901;  // after a ret
constexpr uint32_t kAfterLastCall = 0x401A00;  // E8 rel32 ending the code before 0x401A00
constexpr uint32_t kHostData = 0x402010;
// The library's code section is declared at 0x10001000 but only its second page is there.
constexpr uint32_t kLibraryCall = 0x10002002;      // FF D0
constexpr uint32_t kLibraryUnmapped = 0x10001802;  // would be FF D0 too, but cannot be read

constexpr uint32_t kStackLimit = 0x00120000;
constexpr uint32_t kStackBase = 0x00130000;

// A host with a code and a data section, a library whose code is half mapped, and a stack.
class ScanModules {
  public:
    explicit ScanModules(bool mapStack = true) {
        if (mapStack) memory.Map(kStackLimit, kStackBase - kStackLimit);
        std::vector<uint8_t> code(0x1000, 0xCC);
        Put(code, 0x100, {0xE8, 0x00, 0x00, 0x00, 0x00});
        Put(code, 0x200, {0xFF, 0xD0});
        Put(code, 0x300, {0xFF, 0x15, 0x00, 0x20, 0x40, 0x00});
        Put(code, 0x400, {0xFF, 0x14, 0x85, 0x00, 0x20, 0x40, 0x00});
        Put(code, 0x500, {0x3E, 0xFF, 0xD0});
        Put(code, 0x600, {0xE9, 0x00, 0x00, 0x00, 0x00});
        Put(code, 0x700, {0xFF, 0xE0});
        Put(code, 0x900, {0xC3});
        Put(code, 0x9FB, {0xE8, 0x10, 0x00, 0x00, 0x00});
        MapImage(kHostBase, code, {{0x1000, kScnCode}, {0x2000, kScnData}});

        std::vector<uint8_t> library(0x2000, 0xCC);
        Put(library, 0x800, {0xFF, 0xD0});
        Put(library, 0x1000, {0xFF, 0xD0});
        TestImage image;
        image.AddSection(0x1000, 0x400, std::vector<uint8_t>(0x2000, 0xCC));
        image.Put32(TestImage::kSectionTable + 36, kScnCode);
        memory.Map(kLibraryBase, TestImage::kHeadersSize) =
            std::vector<uint8_t>(image.Data(), image.Data() + 0x400);
        memory.Map(kLibraryBase + 0x2000, 0x1000);
        memory.Put(kLibraryBase + 0x2000, {0xFF, 0xD0});

        EXPECT_TRUE(code_.AddModule(memory, kHostBase, 0x3000));
        EXPECT_TRUE(code_.AddModule(memory, kLibraryBase, 0x3000));
    }

    FakeMemory memory;
    const CodeMap& Code() const { return code_; }

  private:
    static void Put(std::vector<uint8_t>& bytes, size_t at, const std::vector<uint8_t>& what) {
        std::copy(what.begin(), what.end(), bytes.begin() + static_cast<long>(at));
    }
    struct SectionSpec {
        uint32_t rva, characteristics;
    };
    // The image as loaded: headers, then each section's page (the code in the first).
    void MapImage(uint32_t base, const std::vector<uint8_t>& code, const std::vector<SectionSpec>& sections) {
        TestImage image;
        for (size_t i = 0; i < sections.size(); ++i) {
            image.AddSection(sections[i].rva, 0x400, std::vector<uint8_t>(0x1000, 0));
            image.Put32(TestImage::kSectionTable + 40 * static_cast<uint32_t>(i) + 36,
                        sections[i].characteristics);
        }
        std::vector<uint8_t>& mapped = memory.Map(base, image.Get32(TestImage::kOptionalOffset + 56));
        std::copy(image.Data(), image.Data() + TestImage::kHeadersSize, mapped.begin());
        std::copy(code.begin(), code.end(), mapped.begin() + 0x1000);
    }

    CodeMap code_;
};

// Names from a table: the host has symbols every 0x100 bytes, the library exports only.
class ScanInspector : public FrameInspector {
  public:
    static constexpr uint32_t kCallSitesBase = 0x00500000;  // a module made of calls

    bool FindLogicalAddress(uint32_t pc, char (&moduleName)[kPathCapacity], SectionOffset* where) override {
        const bool host = pc >= kHostBase && pc < kHostBase + 0x3000;
        const bool library = pc >= kLibraryBase && pc < kLibraryBase + 0x3000;
        const bool sites = pc >= kCallSitesBase && pc < kCallSitesBase + 0x2000;
        if (!host && !library && !sites) return false;
        const uint32_t base = host ? kHostBase : library ? kLibraryBase : kCallSitesBase;
        std::snprintf(moduleName, sizeof(moduleName), "%s",
                      host      ? R"(C:\app\host.exe)"
                      : library ? R"(C:\app\my  lib.dll)"
                                : R"(C:\app\sites.dll)");
        *where = SectionOffset{1, pc - base - 0x1000};
        return true;
    }
    bool FindNearestSymbol(uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* displacement) override {
        if (pc < kHostBase || pc >= kHostBase + 0x3000) return false;
        std::snprintf(name, sizeof(name), "F%X", pc & ~0xFFu);
        *displacement = pc & 0xFF;
        return true;
    }
    bool FindNearestExport(uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* distance) override {
        if (pc < kLibraryBase + 0x1000 || pc >= kLibraryBase + 0x3000) return false;
        std::snprintf(name, sizeof(name), "Export");
        *distance = pc - kLibraryBase - 0x1000;
        return true;
    }
    void WriteCodeListing(LineWriter&, uint32_t) override {}
    void WriteModuleVersionData(LineWriter&, const char*) override {}
};

// The scan's lines after its heading, for words laid out from esp on, 16 bytes apart.
std::string Scan(ScanModules& modules, const std::vector<uint32_t>& words, uint32_t esp = kStackLimit + 0x100,
                 StackBounds bounds = {kStackLimit, kStackBase}) {
    for (size_t i = 0; i < words.size(); ++i)
        modules.memory.PutWord(esp + 16 * static_cast<uint32_t>(i), words[i]);
    StringSink sink;
    LineWriter writer(sink);
    ScanInspector inspector;
    WriteStackScan(writer, modules.memory, modules.Code(), inspector, true, esp, bounds);
    const std::string heading = "\r\nStack Scan:\r\n";
    EXPECT_EQ(sink.Text().compare(0, heading.size(), heading), 0);
    return sink.Text().substr(heading.size());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

std::string Line(uint32_t stackAddress, uint32_t value, const char* name) {
    char line[256];
    const bool host = value < kLibraryBase;
    std::snprintf(line, sizeof(line), "%08X  %08X  0001:%08X  %s  %s", stackAddress, value,
                  value - (host ? kHostBase : kLibraryBase) - 0x1000,
                  host ? R"(C:\app\host.exe)" : R"(C:\app\my  lib.dll)", name);
    return line;
}

TEST(CallEndsAt, AcceptsEveryCallFormAndNothingElse) {
    ScanModules modules;
    struct Case {
        uint32_t value;
        bool isReturn;
    };
    const Case cases[] = {
        {kAfterCallRel, true},   {kAfterCallEax, true},       {kAfterCallMem, true}, {kAfterCallSib, true},
        {kAfterCallSeg, true},   {kAfterLastCall, true},      {kAfterJump, false},   {kAfterJumpEax, false},
        {kFunctionStart, false}, {kHostBase + 0x1000, false},  // no byte before the section
        {kLibraryCall, true},    {kLibraryUnmapped, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.value);
        const CodeMap::Range* range = modules.Code().Find(c.value);
        ASSERT_NE(range, nullptr);
        EXPECT_EQ(CallEndsAt(modules.memory, c.value, range->start), c.isReturn);
    }
}

TEST(CodeMap, HoldsExecutableSectionsOnly) {
    ScanModules modules;
    const CodeMap& code = modules.Code();
    EXPECT_EQ(code.Size(), 2u);
    EXPECT_NE(code.Find(kHostBase + 0x1000), nullptr);
    EXPECT_NE(code.Find(kHostBase + 0x1FFF), nullptr);
    EXPECT_EQ(code.Find(kHostBase + 0x2000), nullptr);  // data
    EXPECT_EQ(code.Find(kHostBase + 0x0800), nullptr);  // headers
    EXPECT_EQ(code.Find(kLibraryBase + 0x3000), nullptr);
    EXPECT_EQ(code.Find(kLibraryCall)->moduleBase, kLibraryBase);

    CodeMap other;
    EXPECT_FALSE(other.AddModule(modules.memory, 0x20000000, 0x3000));  // nothing mapped there
    // Headers that claim a section beyond the image's size give no range for it.
    FakeMemory wild;
    TestImage image;
    image.AddSection(0x1000, 0x400, std::vector<uint8_t>(0x100, 0xCC), 0xFFFFF000);
    image.Put32(TestImage::kSectionTable + 36, kScnCode);
    wild.Map(0x30000000, image.Size()) = image.Bytes();
    EXPECT_FALSE(other.AddModule(wild, 0x30000000, 0x2000));
    EXPECT_EQ(other.Size(), 0u);
}

TEST(StackScan, ListsReturnAddressesInStackOrderNamedAtTheCall) {
    ScanModules modules;
    const uint32_t esp = kStackLimit + 0x100;
    const std::vector<uint32_t> words = {kAfterCallRel,   kHostData,      0x12345678,     kAfterJump,
                                         kAfterCallEax,   kFunctionStart, kAfterCallMem,  kAfterCallSib,
                                         kAfterCallSeg,   kAfterJumpEax,  kAfterLastCall, kLibraryCall,
                                         kLibraryUnmapped};
    const std::vector<std::string> expected = {
        Line(esp, kAfterCallRel, "F401100+0x5"),
        Line(esp + 0x40, kAfterCallEax, "F401200+0x2"),
        Line(esp + 0x60, kAfterCallMem, "F401300+0x6"),
        Line(esp + 0x70, kAfterCallSib, "F401400+0x7"),
        Line(esp + 0x80, kAfterCallSeg, "F401500+0x3"),
        // The call ends the code before 0x401A00: named after the code that holds it.
        Line(esp + 0xA0, kAfterLastCall, "F401900+0x100"),
        Line(esp + 0xB0, kLibraryCall, "Export+0x1002"),
    };
    EXPECT_EQ(Lines(Scan(modules, words, esp)), expected);
}

TEST(StackScan, FoldsCyclesThatRepeatBackToBack) {
    const uint32_t a = kAfterCallRel, b = kAfterCallEax, c = kAfterCallMem, d = kAfterCallSib;
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        std::vector<std::string> expected;  // lines with the stack address and module left out
    };
    const Case cases[] = {
        {"one function",
         std::vector<uint32_t>(100, a),
         {"F401100+0x5", "    (the 1 lines above repeat 99 more times)"}},
        {"seen twice", {a, a, b}, {"F401100+0x5", "F401100+0x5", "F401200+0x2"}},
        {"three functions",
         [&] {
             std::vector<uint32_t> w;
             for (int i = 0; i < 50; ++i) w.insert(w.end(), {a, b, c});
             w.push_back(d);
             return w;
         }(),
         {"F401100+0x5", "F401200+0x2", "F401300+0x6", "    (the 3 lines above repeat 49 more times)",
          "F401400+0x7"}},
        {"broken off",
         {a, b, a, b, a, b, a, d},
         {"F401100+0x5", "F401200+0x2", "    (the 2 lines above repeat 2 more times)", "F401100+0x5",
          "F401400+0x7"}},
        {"no cycle",
         {a, b, c, a, d},
         {"F401100+0x5", "F401200+0x2", "F401300+0x6", "F401100+0x5", "F401400+0x7"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        ScanModules modules;
        std::vector<std::string> names;
        for (const std::string& line : Lines(Scan(modules, test.words)))
            names.push_back(line[0] == ' ' ? line : line.substr(line.rfind("  ") + 2));
        EXPECT_EQ(names, test.expected);
    }
}

TEST(StackScan, SaysWhenEspIsOutsideTheStack) {
    ScanModules modules;
    EXPECT_EQ(Scan(modules, {}, kStackBase), "    (ESP 00130000 is outside the thread's stack)\r\n");
    EXPECT_EQ(Scan(modules, {}, kStackLimit - 4), "    (ESP 0011FFFC is outside the thread's stack)\r\n");
}

TEST(StackScan, StopsAtAnUnreadablePage) {
    ScanModules modules(false);
    modules.memory.Map(kStackLimit, 0x1000);  // the rest of the stack is not there
    modules.memory.PutWord(kStackLimit + 0xFFC, kAfterCallRel);
    EXPECT_EQ(Lines(Scan(modules, {kAfterCallEax}, kStackLimit)),
              (std::vector<std::string>{Line(kStackLimit, kAfterCallEax, "F401200+0x2"),
                                        Line(kStackLimit + 0xFFC, kAfterCallRel, "F401100+0x5")}));
}

TEST(StackScan, ADeepStackShowsItsFirstMebibyteAndItsTop) {
    // A runaway recursion from 2 MiB below the top, with main's return address near the top.
    ScanModules modules(false);
    const StackBounds bounds{0x00100000, 0x00300000};
    modules.memory.Map(bounds.limit, bounds.base - bounds.limit);
    for (uint32_t at = bounds.limit; at < bounds.base - 0x100; at += 64)
        modules.memory.PutWord(at, kAfterCallRel);
    modules.memory.PutWord(bounds.base - 0x40, kAfterCallMem);
    const std::vector<std::string> lines = Lines(Scan(modules, {}, bounds.limit, bounds));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], Line(bounds.limit, kAfterCallRel, "F401100+0x5"));
    EXPECT_EQ(lines[1], "    (the 1 lines above repeat 16383 more times)");  // the first MiB
    // The part below the top starts at the 256th return address from the top: main's and
    // 255 of the recursion's, the highest of which is at base - 0x140.
    const uint32_t topStart = bounds.base - 0x140 - 254 * 64;
    EXPECT_EQ(lines[2], "    (" + std::to_string(topStart - 0x00200000) + " bytes of stack skipped)");
    EXPECT_EQ(lines[3], Line(topStart, kAfterCallRel, "F401100+0x5"));
    EXPECT_EQ(lines[4], "    (the 1 lines above repeat 254 more times)");
    EXPECT_EQ(lines[5], Line(bounds.base - 0x40, kAfterCallMem, "F401300+0x6"));
}

TEST(StackScan, BoundsItsLinesAndKeepsTheTopOfTheStack) {
    // 600 return addresses that never repeat, 64 bytes apart: 256 lines from ESP on, then the
    // last 256 below the top.
    ScanModules modules(false);
    const uint32_t callSites = ScanInspector::kCallSitesBase;
    std::vector<uint8_t> code(0x1000, 0xE8);  // E8 E8 E8 E8 E8: a call every byte
    TestImage image;
    image.AddSection(0x1000, 0x400, code);
    image.Put32(TestImage::kSectionTable + 36, kScnCode);
    std::vector<uint8_t>& mapped = modules.memory.Map(callSites, 0x2000);
    std::copy(image.Data(), image.Data() + TestImage::kHeadersSize, mapped.begin());
    std::copy(code.begin(), code.end(), mapped.begin() + 0x1000);
    CodeMap map;
    ASSERT_TRUE(map.AddModule(modules.memory, callSites, 0x2000));
    modules.memory.Map(kStackLimit, 0x10000);
    for (uint32_t i = 0; i < 600; ++i) modules.memory.PutWord(kStackLimit + 64 * i, callSites + 0x1005 + i);

    StringSink sink;
    LineWriter writer(sink);
    ScanInspector inspector;
    WriteStackScan(writer, modules.memory, map, inspector, true, kStackLimit, {kStackLimit, kStackBase});
    const std::vector<std::string> lines = Lines(sink.Text().substr(15));
    ASSERT_EQ(lines.size(), 256u + 1u + 256u);
    EXPECT_EQ(lines[0].substr(0, 18), "00120000  00501005");
    EXPECT_EQ(lines[255].substr(0, 18), "00123FC0  00501104");
    // The first part stops at the word after its last line; the top part begins at the 344th.
    EXPECT_EQ(lines[256], "    (" + std::to_string(0x125600 - 0x123FC4) + " bytes of stack skipped)");
    EXPECT_EQ(lines[257].substr(0, 18), "00125600  0050115D");
    EXPECT_EQ(lines.back().substr(0, 18), "001295C0  0050125C");
}

}  // namespace

namespace {

// The library stands for a C runtime: abort at 0x10002100, raise at 0x10002200, and a call
// site in it (kLibraryCall) for frames that return into it. The host calls abort through a
// jump thunk, raise through an import slot, and another host function.
constexpr uint32_t kAbortEntry = 0x10002100;
constexpr uint32_t kRaiseEntry = 0x10002200;
constexpr uint32_t kAfterAbortCall = 0x401A25;        // E8 to the thunk at 0x401A00
constexpr uint32_t kAfterOtherCall = 0x401A45;        // E8 to a host function
constexpr uint32_t kAfterRaiseImportCall = 0x401A66;  // FF 15 through the slot at 0x402104

class CallerFixture {
  public:
    CallerFixture() {
        FakeMemory& m = modules.memory;
        m.Put(0x401A00, {0xFF, 0x25, 0x00, 0x21, 0x40, 0x00});
        m.PutWord(0x402100, kAbortEntry);
        m.Put(0x401A20, {0xE8});
        m.PutWord(0x401A21, 0x401A00 - kAfterAbortCall);
        m.Put(0x401A40, {0xE8});
        m.PutWord(0x401A41, 0x401100 - kAfterOtherCall);
        m.Put(0x401A60, {0xFF, 0x15, 0x04, 0x21, 0x40, 0x00});
        m.PutWord(0x402104, kRaiseEntry);
    }
    // A frame at fp: the saved frame pointer and the return address.
    void Frame(uint32_t fp, uint32_t next, uint32_t ret) {
        modules.memory.PutWord(fp, next);
        modules.memory.PutWord(fp + 4, ret);
    }
    bool Find(uint32_t esp, uint32_t ebp, CallerReturn* found) {
        const EntryPoints excluded = {{kLibraryBase}, 1};
        const EntryPoints entries = {{kAbortEntry, kRaiseEntry}, 2};
        return FindCaller(modules.memory, modules.Code(), esp, ebp, {kStackLimit, kStackBase}, excluded,
                          entries, found);
    }
    ScanModules modules;
};

constexpr uint32_t kEsp = kStackLimit + 0x100;

}  // namespace

TEST(FindCaller, FollowsTheFramesOutOfTheRuntime) {
    CallerFixture f;
    f.modules.memory.PutWord(kEsp + 0x30, kAfterOtherCall);  // a word an earlier call left
    f.Frame(kEsp + 0x10, kEsp + 0x40, kLibraryCall);
    f.Frame(kEsp + 0x40, kEsp + 0x80, kAfterAbortCall);
    CallerReturn found{};
    ASSERT_TRUE(f.Find(kEsp, kEsp + 0x10, &found));
    EXPECT_EQ(found.stackAddress, kEsp + 0x44);
    EXPECT_EQ(found.value, kAfterAbortCall);
    EXPECT_EQ(found.callerFrame, kEsp + 0x80);
}

TEST(FindCaller, FindsTheCallerThatAFramelessFunctionHid) {
    // raise kept no frame: the chain goes from the handler's frame straight to its caller's.
    CallerFixture f;
    f.modules.memory.PutWord(kEsp + 0x30, kAfterOtherCall);
    f.modules.memory.PutWord(kEsp + 0x50, kAfterRaiseImportCall);
    f.Frame(kEsp + 0x10, kEsp + 0x80, kLibraryCall);
    f.Frame(kEsp + 0x80, kEsp + 0xC0, kAfterOtherCall);
    CallerReturn found{};
    ASSERT_TRUE(f.Find(kEsp, kEsp + 0x10, &found));
    EXPECT_EQ(found.stackAddress, kEsp + 0x50);
    EXPECT_EQ(found.value, kAfterRaiseImportCall);
    EXPECT_EQ(found.callerFrame, kEsp + 0x80);
}

TEST(FindCaller, WithoutFramePointersTakesTheFirstCallThatCanReachTheRuntime) {
    CallerFixture f;
    f.modules.memory.PutWord(kEsp + 0x08, kAfterOtherCall);
    f.modules.memory.PutWord(kEsp + 0x10, kLibraryCall);
    f.modules.memory.PutWord(kEsp + 0x20, kAfterCallEax);  // through a register: cannot be followed
    CallerReturn found{};
    ASSERT_TRUE(f.Find(kEsp, 0, &found));
    EXPECT_EQ(found.stackAddress, kEsp + 0x20);
    EXPECT_EQ(found.value, kAfterCallEax);
    EXPECT_EQ(found.callerFrame, 0u);
    EXPECT_FALSE(f.Find(kStackBase, 0, &found)) << "ESP outside the stack";
}
