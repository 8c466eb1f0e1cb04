/*
 * Runs the stack scan on a fake 32-bit process and compares its text line by line. Words are put
 * into fake stack memory, WriteStackScan checks them against a CodeMap of executable ranges, asks
 * a FrameInspector for names, and writes through a LineWriter into a StringSink. The inspectors
 * here compute names by fixed arithmetic, so the expected text needs no symbol files. The modules
 * and the stack must be mapped and filled before the scan runs. Further tests cover call
 * recognition, the code map, the per-thread variant, and the choice between a symbol and an
 * export.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TestSink.h"
#include "image/TestImage.h"
#include "process/FakeMemory.h"
#include "process/ScanModules.h"
#include "report/StackScan.h"

using namespace zkexhand;

namespace {

// Names from a table: the host has symbols every 0x100 bytes, the library exports only.
class ScanInspector : public FrameInspector {
  public:
    static constexpr uint32_t kCallSitesBase = 0x00500000;  // a module made of calls

    // Reports section 1 for the whole module and counts the offset from RVA 0x1000, where these
    // modules' code starts: 0x00401105 in the host becomes 0001:00000105. The library's path holds
    // two spaces, the same text that separates the columns of a line, so a reader of these lines
    // can't split them at the first pair.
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
    // Rounds pc down to a multiple of 0x100 to make the name: 0x004019FF gives F401900 with
    // displacement 0xFF. Returning false outside the host is what leaves the library's addresses
    // to FindNearestExport.
    bool FindNearestSymbol(uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* displacement) override {
        if (pc < kHostBase || pc >= kHostBase + 0x3000) return false;
        std::snprintf(name, sizeof(name), "F%X", pc & ~0xFFu);
        *displacement = pc & 0xFF;
        return true;
    }
    // A single export at the start of the library's code answers for every address up to its end,
    // so distances can be large: base + 0x2002 lies 0x1002 past it. Addresses in the call-site
    // module get neither a symbol nor an export.
    bool FindNearestExport(uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* distance) override {
        if (pc < kLibraryBase + 0x1000 || pc >= kLibraryBase + 0x3000) return false;
        std::snprintf(name, sizeof(name), "Export");
        *distance = pc - kLibraryBase - 0x1000;
        return true;
    }
    // Listings and version data would go to the same writer as the scan's lines, so both overrides
    // write nothing.
    void WriteCodeListing(LineWriter&, uint32_t) override {}
    void WriteModuleVersionData(LineWriter&, const char*) override {}
};

// The scan's lines after its heading, for words laid out from esp on, 16 bytes apart.
std::string Scan(ScanModules& modules, const std::vector<uint32_t>& words, uint32_t esp = kStackLimit + 0x100,
                 StackBounds bounds = {kStackLimit, kStackBase}) {
    // Word i goes to esp + 16 * i, so words[4] is listed at stack address esp + 0x40. The bytes
    // between two words keep what the memory already held.
    for (size_t i = 0; i < words.size(); ++i)
        modules.memory.PutWord(esp + 16 * static_cast<uint32_t>(i), words[i]);
    StringSink sink;
    LineWriter writer(sink);
    ScanInspector inspector;
    WriteStackScan(writer, modules.memory, modules.Code(), inspector, esp, bounds);
    const std::string heading = "\r\nStack Scan:\r\n";
    // EXPECT and not ASSERT: the fatal form returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_EQ(sink.Text().compare(0, heading.size(), heading), 0);
    return sink.Text().substr(heading.size());
}

// Splits at CR LF and drops the separators; empty text gives no lines. Each line, the last one
// too, must end in CR LF: otherwise find returns npos, and npos + 2 wraps round to 1, which sends
// the loop back to the start of the text.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// Builds the line the scan should write for one return address. It tells host from library by
// comparing with kLibraryBase alone, so it fits only values inside one of these two modules; the
// offset is counted as ScanInspector counts it.
std::string Line(uint32_t stackAddress, uint32_t value, const char* name) {
    char line[256];
    const bool host = value < kLibraryBase;
    std::snprintf(line, sizeof(line), "%08X  %08X  0001:%08X  %s  %s", stackAddress, value,
                  value - (host ? kHostBase : kLibraryBase) - 0x1000,
                  host ? R"(C:\app\host.exe)" : R"(C:\app\my  lib.dll)", name);
    return line;
}

// Each value looked at here lies in an executable range, the rejected ones included, so a false
// comes from the bytes before the address and not from the code map.
TEST(CallEndsAt, AcceptsEveryCallFormAndNothingElse) {
    ScanModules modules;
    struct Case {
        uint32_t value;
        bool isReturn;
    };
    // The first section byte is rejected because the range starts there: a call that ends at
    // kHostBase + 0x1000 would have to lie below range->start. kLibraryUnmapped has a range as
    // well, yet it is expected to be no return address.
    const Case cases[] = {
        {kAfterCallRel, true},   {kAfterCallEax, true},       {kAfterCallMem, true}, {kAfterCallSib, true},
        {kAfterCallSeg, true},   {kAfterLastCall, true},      {kAfterJump, false},   {kAfterJumpEax, false},
        {kFunctionStart, false}, {kHostBase + 0x1000, false},  // no byte before the section
        {kLibraryCall, true},    {kLibraryUnmapped, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.value);
        const CodeMap::Range* range = modules.Code().Find(c.value);
        // The next line reads range->start, so a value without a range has to end the test here.
        ASSERT_NE(range, nullptr);
        EXPECT_EQ(CallEndsAt(modules.memory, c.value, range->start), c.isReturn);
    }
}

TEST(CodeMap, HoldsExecutableSectionsOnly) {
    ScanModules modules;
    const CodeMap& code = modules.Code();
    // One range for each of the two modules; the host's data and headers add none.
    EXPECT_EQ(code.Size(), 2u);
    EXPECT_NE(code.Find(kHostBase + 0x1000), nullptr);
    // A range includes its first byte and excludes its end: 0x1FFF is the last code byte of the
    // host, and 0x2000 already belongs to the data.
    EXPECT_NE(code.Find(kHostBase + 0x1FFF), nullptr);
    EXPECT_EQ(code.Find(kHostBase + 0x2000), nullptr);  // data
    EXPECT_EQ(code.Find(kHostBase + 0x0800), nullptr);  // headers
    EXPECT_EQ(code.Find(kLibraryBase + 0x3000), nullptr);
    EXPECT_EQ(code.Find(kLibraryCall)->moduleBase, kLibraryBase);

    CodeMap other;
    // AddModule returns false when it adds no range, whether because no headers can be read or, as
    // further down, because no section qualifies. The map stays usable after a failure, and the
    // same one is tried again.
    EXPECT_FALSE(other.AddModule(modules.memory, 0x20000000));  // nothing mapped there
    // Headers that claim a section beyond the image's size give no range for it.
    FakeMemory wild;
    TestImage image;
    // The section starts at 0x1000 and claims 0xFFFFF000 bytes. In 32 bits that sum is 0, so an
    // end computed by plain addition would seem to lie below the image size of 0x2000.
    image.AddSection(0x1000, 0x400, std::vector<uint8_t>(0x100, 0xCC), 0xFFFFF000);
    // Offset 36 of a section header holds its characteristics. With the code flag set, the section
    // can't be turned down merely for not being executable, so the size is what is tested.
    image.Put32(TestImage::kSectionTable + 36, kScnCode);
    image.Put32(TestImage::kOptionalOffset + 56, 0x2000);  // SizeOfImage
    wild.Map(0x30000000, image.Size()) = image.Bytes();
    EXPECT_FALSE(other.AddModule(wild, 0x30000000));
    EXPECT_EQ(other.Size(), 0u);
}

// Mixes real return addresses with data, a function start and addresses after jumps. Rejected
// words leave no line, but the stack addresses still count them: the second accepted word is
// number 4, so it is listed at esp + 0x40.
TEST(StackScan, ListsReturnAddressesInStackOrderNamedAtTheCall) {
    ScanModules modules;
    const uint32_t esp = kStackLimit + 0x100;
    const std::vector<uint32_t> words = {kAfterCallRel,   kHostData,      0x12345678,     kAfterJump,
                                         kAfterCallEax,   kFunctionStart, kAfterCallMem,  kAfterCallSib,
                                         kAfterCallSeg,   kAfterJumpEax,  kAfterLastCall, kLibraryCall,
                                         kLibraryUnmapped};
    // Offsets are those of the return address, while the name is looked up one byte lower, inside
    // the call. For 0x401A00 the lookup at 0x4019FF finds F401900 at 0xFF, and adding the byte
    // back gives +0x100. A lookup at 0x401A00 itself would name the next function. The library has
    // no symbol, so its export is used.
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

// A cycle is printed once and followed by a count of its further copies. Two copies in a row stay
// as they are, and three are folded, as the cases "seen twice" and "broken off" show.
TEST(StackScan, FoldsCyclesThatRepeatBackToBack) {
    const uint32_t a = kAfterCallRel, b = kAfterCallEax, c = kAfterCallMem, d = kAfterCallSib;
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        std::vector<std::string> expected;  // lines with the stack address and module left out
    };
    // In "broken off" the words are a b, a b, a b, a, d: the pair is printed once with 2 more
    // repeats, and the incomplete fourth round is printed as an ordinary line. In "no cycle" the
    // function a comes back, but what follows it differs, so nothing is folded.
    const Case cases[] = {
        {"one function",
         std::vector<uint32_t>(100, a),
         {"F401100+0x5", "    (the 1 lines above repeat 99 more times)"}},
        {"seen twice", {a, a, b}, {"F401100+0x5", "F401100+0x5", "F401200+0x2"}},
        {"three functions",
         [&] {
             // Makes 151 words: 50 rounds of three and a closing d, which must still appear after
             // the note about 49 more rounds.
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
        // Built anew for each case, so that words left on the stack by a longer case can't show up
        // in a shorter one.
        ScanModules modules;
        std::vector<std::string> names;
        // A note about repeats starts with a space and is kept whole. From other lines only the
        // name is kept, which follows the last pair of spaces; searching from the end skips the
        // column separators before it.
        for (const std::string& line : Lines(Scan(modules, test.words)))
            names.push_back(line[0] == ' ' ? line : line.substr(line.rfind("  ") + 2));
        EXPECT_EQ(names, test.expected);
    }
}

// The base is the first address past the stack and so already outside, while the limit itself is
// inside. No words are passed, since Scan would otherwise write them at an address outside the
// stack.
TEST(StackScan, SaysWhenEspIsOutsideTheStack) {
    ScanModules modules;
    EXPECT_EQ(Scan(modules, {}, kStackBase), "    (ESP 00130000 is outside the thread's stack)\r\n");
    EXPECT_EQ(Scan(modules, {}, kStackLimit - 4), "    (ESP 0011FFFC is outside the thread's stack)\r\n");
}

// Only the first page of the stack is mapped. The first and the last word of that page must both
// be listed, so the scan uses the page up to its end, and stopping at the next one adds no
// message.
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
    // The bounds are 2 MiB apart and end below the host's base at 0x00400000, so this larger stack
    // doesn't overlap the host's code.
    const StackBounds bounds{0x00100000, 0x00300000};
    modules.memory.Map(bounds.limit, bounds.base - bounds.limit);
    // One return address every 64 bytes. The last is at base - 0x140, because base - 0x100 is
    // excluded by the loop's condition.
    for (uint32_t at = bounds.limit; at < bounds.base - 0x100; at += 64)
        modules.memory.PutWord(at, kAfterCallRel);
    modules.memory.PutWord(bounds.base - 0x40, kAfterCallMem);
    const std::vector<std::string> lines = Lines(Scan(modules, {}, bounds.limit, bounds));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], Line(bounds.limit, kAfterCallRel, "F401100+0x5"));
    // 1 MiB holds 0x100000 / 64 = 16384 of these words: one is printed and 16383 are counted.
    // Folding leaves only two lines for them, so it is the number of bytes that ends the first
    // part and not the number of lines.
    EXPECT_EQ(lines[1], "    (the 1 lines above repeat 16383 more times)");  // the first MiB
    // The part below the top starts at the 256th return address from the top: main's and
    // 255 of the recursion's, the highest of which is at base - 0x140.
    const uint32_t topStart = bounds.base - 0x140 - 254 * 64;
    // topStart works out as 0x002FBF40, and the first part ended at 0x00200000, so the note says
    // 1032000 bytes.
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
    // A near call is E8 followed by four bytes of displacement. In a section filled with E8, each
    // address with at least five section bytes before it therefore passes as a return address.
    std::vector<uint8_t> code(0x1000, 0xE8);  // E8 E8 E8 E8 E8: a call every byte
    TestImage image;
    image.AddSection(0x1000, 0x400, code);
    image.Put32(TestImage::kSectionTable + 36, kScnCode);
    std::vector<uint8_t>& mapped = modules.memory.Map(callSites, 0x2000);
    // Headers and code are copied separately because the file keeps the section at offset 0x400,
    // while a loaded module has it at RVA 0x1000.
    std::copy(image.Data(), image.Data() + TestImage::kHeadersSize, mapped.begin());
    std::copy(code.begin(), code.end(), mapped.begin() + 0x1000);
    // A map of its own, holding just the call-site module: it is passed to the scan in place of
    // modules.Code().
    CodeMap map;
    ASSERT_TRUE(map.AddModule(modules.memory, callSites));
    modules.memory.Map(kStackLimit, 0x10000);
    // The first value is 0x1005 past the base, since five bytes of code must come before it.
    // Adding i makes all 600 values different, so no cycle can be folded and the limit on lines is
    // what takes effect.
    for (uint32_t i = 0; i < 600; ++i) modules.memory.PutWord(kStackLimit + 64 * i, callSites + 0x1005 + i);

    StringSink sink;
    LineWriter writer(sink);
    ScanInspector inspector;
    WriteStackScan(writer, modules.memory, map, inspector, kStackLimit, {kStackLimit, kStackBase});
    // The heading is 15 characters long: CR LF, the 11 of "Stack Scan:", and CR LF.
    const std::vector<std::string> lines = Lines(sink.Text().substr(15));
    ASSERT_EQ(lines.size(), 256u + 1u + 256u);
    // 18 characters cover the stack address, two spaces and the value. The rest of the line isn't
    // compared.
    EXPECT_EQ(lines[0].substr(0, 18), "00120000  00501005");
    EXPECT_EQ(lines[255].substr(0, 18), "00123FC0  00501104");
    // The first part stops at the word after its last line; the top part begins at the 344th.
    EXPECT_EQ(lines[256], "    (" + std::to_string(0x125600 - 0x123FC4) + " bytes of stack skipped)");
    EXPECT_EQ(lines[257].substr(0, 18), "00125600  0050115D");
    EXPECT_EQ(lines.back().substr(0, 18), "001295C0  0050125C");
}

// A thread's lines: EIP named by its own code, then at most kThreadScanLines lines in all.
TEST(ThreadScan, EipLineFirstThenABoundedScan) {
    ScanModules modules(false);
    const uint32_t callSites = ScanInspector::kCallSitesBase;
    std::vector<uint8_t> code(0x1000, 0xE8);
    TestImage image;
    image.AddSection(0x1000, 0x400, code);
    image.Put32(TestImage::kSectionTable + 36, kScnCode);
    std::vector<uint8_t>& mapped = modules.memory.Map(callSites, 0x2000);
    std::copy(image.Data(), image.Data() + TestImage::kHeadersSize, mapped.begin());
    std::copy(code.begin(), code.end(), mapped.begin() + 0x1000);
    CodeMap map;
    ASSERT_TRUE(map.AddModule(modules.memory, callSites));
    // The host is added too, because the EIP of two cases lies in its code.
    ASSERT_TRUE(map.AddModule(modules.memory, kHostBase));
    modules.memory.Map(kStackLimit, 0x10000);
    // 100 addresses are more than the line limit, so the scan has to stop while there are still
    // some left.
    for (uint32_t i = 0; i < 100; ++i) modules.memory.PutWord(kStackLimit + 64 * i, callSites + 0x1005 + i);
    const StackBounds bounds{kStackLimit, kStackBase};
    struct Case {
        const char* what;
        uint32_t eip, esp;
        const StackBounds* stack;
        size_t lines;
        std::string first, last;
    };
    // The EIP line takes one of the 32 lines. With it, the last stack word is number 30, at
    // 0x120780; without it, number 31, at 0x1207C0. A null stack pointer leaves just the EIP line.
    // Looked up one byte lower, 0x401100 would have come out as F401000+0x100.
    const Case cases[] = {
        // The host's symbols name the EIP at EIP itself, not at EIP - 1.
        {"EIP in a module", 0x401100, kStackLimit, &bounds, kThreadScanLines,
         R"(--------  00401100  0001:00000100  C:\app\host.exe  F401100+0x0)", "00120780  00501023"},
        {"EIP in no module", 0x00200000, kStackLimit, &bounds, kThreadScanLines, "00120000  00501005",
         "001207C0  00501024"},
        {"no stack bounds", 0x401100, kStackLimit, nullptr, 1,
         R"(--------  00401100  0001:00000100  C:\app\host.exe  F401100+0x0)", "--------  00401100"},
        {"ESP off the stack", 0x00200000, kStackBase + 16, &bounds, 1,
         "    (ESP 00130010 is outside the thread's stack)", "    (ESP 00130010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StringSink sink;
        LineWriter writer(sink);
        ScanInspector inspector;
        WriteThreadScanLines(writer, modules.memory, map, inspector, c.eip, c.esp, c.stack);
        const std::vector<std::string> lines = Lines(sink.Text());
        // Fatal, because front and back may not be called on an empty vector.
        ASSERT_EQ(lines.size(), c.lines);
        EXPECT_EQ(lines.front().substr(0, c.first.size()), c.first);
        EXPECT_EQ(lines.back().substr(0, c.last.size()), c.last);
    }
}

}  // namespace

namespace {
// One symbol and one export, each at a fixed start, to choose between.
class NamePairInspector : public ScanInspector {
  public:
    // Keeps the pointer and not a copy, so the symbol's text must outlive the inspector. The test
    // passes string literals.
    NamePairInspector(const char* symbol, uint32_t symbolStart, uint32_t exportStart)
        : symbol_(symbol), symbolStart_(symbolStart), exportStart_(exportStart) {}
    // Answers for any pc and doesn't check its range. A pc below symbolStart_ would wrap to a huge
    // displacement, so callers must ask at or above both starts.
    bool FindNearestSymbol(uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* displacement) override {
        std::snprintf(name, sizeof(name), "%s", symbol_);
        *displacement = pc - symbolStart_;
        return true;
    }
    bool FindNearestExport(uint32_t pc, char (&name)[kSymbolNameSize], uint32_t* distance) override {
        std::snprintf(name, sizeof(name), "ThreadStart");
        *distance = pc - exportStart_;
        return true;
    }

  private:
    const char* symbol_;
    uint32_t symbolStart_;
    uint32_t exportStart_;
};
}  // namespace

// Where symbol and export start at the same address, the export's plain name replaces the symbol
// only if the symbol is that name in fastcall form (@name@bytes) or stdcall form (_name@bytes).
// Otherwise the symbol wins.
TEST(StackScan, NamesTheCallerByItsExportWhereTheSymbolIsOnlyItsDecoratedForm) {
    struct Case {
        const char* symbol;
        uint32_t symbolStart;
        const char* expected;
    };
    constexpr uint32_t kExportStart = 0x7B001000;
    // For the wrapper the symbol starts 8 bytes after the export, so it is nearer: 0x10 - 8 gives
    // +0x8. "local@name" contains an @ and ties with the export, but it isn't a decorated
    // ThreadStart and so stays whole.
    constexpr Case kCases[] = {
        {"@ThreadStart@12", kExportStart, "ThreadStart+0x10"},
        {"_ThreadStart@4", kExportStart, "ThreadStart+0x10"},
        // A symbol nearer than the export names code the exports do not.
        {"@start_wrapper@8", kExportStart + 8, "@start_wrapper@8+0x8"},
        {"ThreadStart", kExportStart, "ThreadStart+0x10"},
        {"local@name", kExportStart, "local@name+0x10"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.symbol);
        NamePairInspector inspector(c.symbol, c.symbolStart, kExportStart);
        char name[kSymbolNameSize] = {};
        uint32_t distance = 0;
        ASSERT_TRUE(FindCallerName(inspector, kExportStart + 0x10, name, &distance));
        // The extra 16 bytes hold "+0x", up to eight hex digits and the terminating null.
        char text[kSymbolNameSize + 16];
        std::snprintf(text, sizeof(text), "%s+0x%X", name, distance);
        EXPECT_STREQ(text, c.expected);
    }
}
