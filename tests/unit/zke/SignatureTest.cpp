#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZkeReports.h"
#include "triage/Buckets.h"

using namespace zkexhand;

// The signature rules over reports made of the hand-made one: where the frames after a throw
// come from, what is skipped and folded, and how a frame is named with and without symbols.

namespace {

// A scan line: stack address, value, offset in the host (or module given), name.
std::string Scan(uint32_t stack, uint32_t value, uint32_t offset, const std::string& module = kHost,
                 const std::string& name = "") {
    // The fixed columns take 35 characters. The module and name are appended as strings
    // afterwards, so long demangled names can't be cut by the buffer.
    char text[64];
    std::snprintf(text, sizeof(text), "%08X  %08X  0001:%08X  ", stack, value, offset);
    return text + module + (name.empty() ? "" : "  " + name + "+0x5");
}

// A symbolized function's line: the line and the line the function begins on.
SourceLine At(const std::string& function, const std::string& file, unsigned line, unsigned begins) {
    return {function, file, line, file, begins};
}

// The value Found takes for the fault's own address.
constexpr uint32_t kFault = 0;

// What symbolization found at a scan line (or the fault, kFault): the chain, innermost first.
struct Found {
    uint32_t value;
    std::vector<SourceLine> chain;
};

struct SignatureCase {
    const char* what;
    std::vector<Lines> frames;
    Lines scan;
    bool thrown;  // the cause has a throw at 00401D28 (0001:00000D28) in std::__throw_out_of_range
    std::vector<Found> symbols;
    unsigned count;
    const char* expected;  // the parts, " < " between them
};

const Lines kWalk = Frame(0x401500, kHost, 0x500, "_ZSt9terminatev");
const std::vector<SourceLine> kCheckout = {At("shop::Order::total() const", "Shop.cpp", 5, 3),
                                           At("Checkout(shop::Order const&)", "Shop.cpp", 12, 9)};

// The frames as the signature names them, " < " between them.
std::string Text(const Signature& signature) {
    std::string text;
    for (const std::string& frame : signature.FrameTexts()) text += (text.empty() ? "" : " < ") + frame;
    return text;
}

// cause: the lines of the cause section (none when empty) instead of the throw's.
Report Read(const SignatureCase& c, const Lines* cause = nullptr, const std::string& summary = "") {
    Sections s;
    if (!summary.empty()) s.head[4] = summary;
    std::vector<Lines> stack = {{"", "Call stack:", "Address   Frame"}};
    stack.insert(stack.end(), c.frames.begin(), c.frames.end());
    s.stack = Sections::Join(stack);
    s.cause = {"", "Cause:", "    abort() was called", "    C++ exception: St12out_of_range"};
    if (cause != nullptr) s.cause = cause->empty() ? Lines{} : Sections::Join({{"", "Cause:"}, *cause});
    if (c.thrown)
        s.cause.push_back(std::string("    thrown at 00401D28  0001:00000D28  ") + kHost +
                          "  _ZSt20__throw_out_of_rangePKc+0x20");
    s.scan = Sections::Join({{"", "Stack Scan:"}, c.scan});
    const std::string text = s.Text();
    Report report;
    std::string error;
    EXPECT_TRUE(ReadReport(text.data(), text.size(), 1, &report, &error)) << error;
    return report;
}

Annotations SymbolsFor(const Report& report, const std::vector<Found>& found) {
    Annotations symbols;
    for (const Found& f : found) {
        if (f.value == kFault) symbols.push_back({kFaultPlace, {}, f.chain});
        std::vector<const ScanLine*> lines;
        for (const ScanLine& line : report.parsed.scan.lines) lines.push_back(&line);
        if (report.parsed.hasThrownAt) lines.push_back(&report.parsed.thrownAt);
        for (const ScanLine* line : lines) {
            if (line->value == f.value) symbols.push_back({line->place, {"    Source: ..."}, f.chain});
        }
        for (const StackFrame& frame : report.parsed.frames) {
            if (frame.address == f.value)
                symbols.push_back({frame.logicalAddressLine, {"    Source: ..."}, f.chain});
        }
    }
    return symbols;
}

}  // namespace

TEST(Signature, FollowsTheRulesOfItsFrames) {
    const Lines noThrowScan = {Scan(0x63FE10, 0x4015C5, 0x5C5)};
    const SignatureCase cases[] = {
        {"the walk does not hold the throw: the scan above its word, not below; the throw helper's place "
         "is skipped",
         {kWalk},
         {Scan(0x63FE00, 0x401500, 0x500, kHost, "__cxa_throw"), Scan(0x63FE10, 0x401D28, 0xD28),
          Scan(0x63FE30, 0x4015C5, 0x5C5, kHost, "_ZN4shop5ApplyEv"), Scan(0x63FE50, 0x40164D, 0x64D)},
         true,
         {},
         3,
         "Host.exe!shop::Apply() < Host.exe 0001:0000064D"},
        {"a word copied beside itself counts once; the reporter's frames are skipped; memcpy joins",
         {kWalk},
         {Scan(0x63FE10, 0x401D28, 0xD28), Scan(0x63FE20, 0x4015C5, 0x5C5), Scan(0x63FE24, 0x4015C5, 0x5C5),
          Scan(0x63FE30, 0x68401000, 0x1000, kReporter, "NewExceptionHandler"),
          Scan(0x63FE40, 0x65691000, 0x1000, kRuntime, "memcpy"), Scan(0x63FE50, 0x40164D, 0x64D)},
         true,
         {},
         3,
         "Host.exe 0001:000005C5 < memcpy > Host.exe 0001:0000064D"},
        {"symbols name a frame by the function the code lies in, with its line's distance from the "
         "function's first",
         {kWalk},
         {Scan(0x63FE10, 0x401D28, 0xD28), Scan(0x63FE50, 0x40164D, 0x64D)},
         true,
         {{0x40164D, kCheckout}},
         3,
         "Host.exe!Checkout(shop::Order const&) (Shop.cpp:+3)"},
        {"symbols that name a runtime frame skip it, parameters and all",
         {kWalk},
         {Scan(0x63FE10, 0x401D28, 0xD28), Scan(0x63FE20, 0x4015C5, 0x5C5), Scan(0x63FE50, 0x40164D, 0x64D)},
         true,
         {{0x4015C5, {At("std::terminate()", "", 0, 0)}}, {0x40164D, kCheckout}},
         3,
         "Host.exe!Checkout(shop::Order const&) (Shop.cpp:+3)"},
        {"a throw place in a function of the program stays, named by symbols",
         {kWalk},
         {Scan(0x63FE10, 0x401D28, 0xD28)},
         true,
         {{0x401D28, {At("Config::at(std::string const&) const", "Config.h", 30, 28)}}},
         3,
         "Host.exe!Config::at(std::string const&) const (Config.h:+2)"},
        {"a line whose function begins in another file: the line itself",
         {kWalk},
         {Scan(0x63FE10, 0x401D28, 0xD28), Scan(0x63FE50, 0x40164D, 0x64D)},
         true,
         {{0x40164D, {{"Checkout(shop::Order const&)", "Shop.inc", 4, "Shop.cpp", 9}}}},
         3,
         "Host.exe!Checkout(shop::Order const&) (Shop.inc:4)"},
        {"K bounds the frames",
         {kWalk},
         {Scan(0x63FE10, 0x401D28, 0xD28), Scan(0x63FE20, 0x4015C5, 0x5C5), Scan(0x63FE50, 0x40164D, 0x64D)},
         true,
         {},
         2,
         "Host.exe 0001:000005C5 < Host.exe 0001:0000064D"},
        {"without a throw, the runtime's throw helpers that lead the walk are skipped",
         {Frame(0x65690100, kRuntime, 0x100, "__cxa_throw"),
          Frame(0x401D28, kHost, 0xD28, "_ZSt19__throw_logic_errorPKc"),
          Frame(0x4015B3, kHost, 0x5B3, "_ZN4shop5ApplyEv")},
         noThrowScan,
         false,
         {},
         3,
         "Host.exe!shop::Apply()"},
        {"without a throw: the walk, mangled names demangled, the scan not used",
         {Frame(0x4015B3, kHost, 0x5B3, "_ZN4shop5ApplyEv"), Frame(0x40164D, kHost, 0x64D)},
         noThrowScan,
         false,
         {},
         3,
         "Host.exe!shop::Apply() < Host.exe 0001:0000064D"},
        {"without a throw, a leading frame without a name stays",
         {Frame(0x65690100, kRuntime, 0x100), Frame(0x4015B3, kHost, 0x5B3, "_ZN4shop5ApplyEv")},
         noThrowScan,
         false,
         {},
         3,
         "msvcrt.dll 0001:00000100 < Host.exe!shop::Apply()"},
        {"without a throw, a frame that only says how it died stays after the first kept",
         {Frame(0x4015B3, kHost, 0x5B3, "_ZN4shop5ApplyEv"), Frame(0x65690100, kRuntime, 0x100, "", "abort")},
         noThrowScan,
         false,
         {},
         3,
         "Host.exe!shop::Apply() < msvcrt.dll 0001:00000100"},
        {"... and skipped when symbols name it",
         {Frame(0x65690100, kRuntime, 0x100), Frame(0x4015B3, kHost, 0x5B3, "_ZN4shop5ApplyEv")},
         noThrowScan,
         false,
         {{0x65690100, {At("abort", "", 0, 0)}}},
         3,
         "Host.exe!shop::Apply()"},
    };
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Report report = Read(c);
        const Annotations symbols = SymbolsFor(report, c.symbols);
        const Signature signature = SignatureOf(report, c.count, &symbols);
        EXPECT_EQ(Text(signature), c.expected);
        EXPECT_EQ(signature.lead, "C++ exception: std::out_of_range");
        EXPECT_EQ(SignatureKey(report, c.count, &symbols), signature.Key());
    }
}

TEST(Signature, JoinsBuildsByNamesAndSeparatesLines) {
    // The same two frames in two builds (other offsets), and a second throw site one line on.
    const auto report = [](uint32_t shift) {
        SignatureCase c{
            "",   {kWalk}, {Scan(0x63FE10, 0x401D28, 0xD28), Scan(0x63FE50, 0x40164D + shift, 0x64D + shift)},
            true, {},      3,
            ""};
        return Read(c);
    };
    const Report a = report(0), b = report(0x200);
    const auto key = [](const Report& r, uint32_t value, unsigned line, unsigned begins) {
        const std::vector<SourceLine> chain = {At("Checkout(shop::Order const&)", "Shop.cpp", line, begins)};
        const Annotations symbols = SymbolsFor(r, {{value, chain}});
        return SignatureKey(r, 3, &symbols);
    };
    EXPECT_NE(SignatureKey(a, 3), SignatureKey(b, 3)) << "without symbols, offsets";
    EXPECT_EQ(key(a, 0x40164D, 12, 9), key(b, 0x40184D, 52, 49)) << "40 lines added above the function";
    EXPECT_EQ(key(a, 0x40164D, 12, 9), key(b, 0x40184D, 12, 9)) << "code that only moved";
    EXPECT_NE(key(a, 0x40164D, 12, 9), key(b, 0x40184D, 13, 9)) << "another site in the function";
    EXPECT_NE(key(a, 0x40164D, 12, 9), key(b, 0x40184D, 52, 9)) << "the function grew above the site";
}

TEST(Signature, IsNeverEmpty) {
    // A divide by zero the walk named no frame for, in a runtime helper inlined nowhere.
    const std::string summary =
        "C0000094 (INT_DIVIDE_BY_ZERO), Address 00401D28 (01:00000D28), Faulting module is "
        "Z:\\app\\Host.exe, ";
    const Lines scan = {Scan(0x63FE00, 0x401500, 0x500, kRuntime, "RaiseException"),
                        Scan(0x63FE10, 0x4015C5, 0x5C5), Scan(0x63FE14, 0x4015C5, 0x5C5),
                        Scan(0x63FE50, 0x40164D, 0x64D)};
    const std::vector<Found> symbols = {{kFault, {At("__umoddi3", "libgcc2.c", 1290, 1270)}},
                                        {0x4015C5, {At("math_fmod", "lmathlib.c", 124, 121)}}};
    struct Case {
        const char* what;
        std::vector<Lines> frames;
        std::vector<Found> symbols;
        const char* expected;
        const char* title;
        const char* fault;  // what the key holds of the exception
    } cases[] = {
        {"no frame, no symbols: the fault's place, then the scan's return addresses, once each, past the "
         "frames that say how it died",
         {},
         {},
         "Host.exe 0001:00000D28 < Host.exe 0001:000005C5 < Host.exe 0001:0000064D",
         "INT_DIVIDE_BY_ZERO in Host.exe 0001:00000D28",
         "INT_DIVIDE_BY_ZERO"},
        {"with symbols: the helper joins the function that called it, which the title names",
         {},
         symbols,
         "__umoddi3 > Host.exe!math_fmod (lmathlib.c:+3) < Host.exe 0001:0000064D",
         "INT_DIVIDE_BY_ZERO in Host.exe!math_fmod",
         "INT_DIVIDE_BY_ZERO"},
        {"a walk of only frames that say how it died counts as none",
         {Frame(0x65690100, kRuntime, 0x100, "", "abort")},
         symbols,
         "__umoddi3 > Host.exe!math_fmod (lmathlib.c:+3) < Host.exe 0001:0000064D",
         "INT_DIVIDE_BY_ZERO in Host.exe!math_fmod",
         "INT_DIVIDE_BY_ZERO"},
        {"a walk that names a frame: that frame, and the title says where",
         {Frame(0x4015B3, kHost, 0x5B3, "_ZN4shop5ApplyEv")},
         {},
         "Host.exe!shop::Apply()",
         "INT_DIVIDE_BY_ZERO in Host.exe!shop::Apply()",
         ""},
    };
    const Lines noCause;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Report report = Read({"", c.frames, scan, false, {}, 3, ""}, &noCause, summary);
        const Annotations annotations = SymbolsFor(report, c.symbols);
        const Signature signature = SignatureOf(report, 3, &annotations);
        EXPECT_EQ(Text(signature), c.expected);
        EXPECT_EQ(signature.title, c.title);
        EXPECT_EQ(signature.fault, c.fault);
    }
}

TEST(Signature, AssertionLeadKeepsTheExpressionAndTheFilesName) {
    const struct {
        const char* line;
        const char* lead;
    } cases[] = {
        {"assertion failed: n > 0 (C:\\build\\1.0\\src\\lstrlib.c:106)",
         "assertion failed: n > 0 (lstrlib.c)"},
        {"assertion failed: n > 0 (/home/b/1.1/src/lstrlib.c:116)", "assertion failed: n > 0 (lstrlib.c)"},
        {"assertion failed: f(x) && (y) (src/a.c:5)", "assertion failed: f(x) && (y) (a.c)"},
        {"assertion failed: p (C:\\Program Files (x86)\\w\\m.cpp:12)", "assertion failed: p (m.cpp)"},
        {"assertion failed: ok (m.cpp:12)", "assertion failed: ok (m.cpp)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const Lines cause = {std::string("    ") + c.line};
        const Report report = Read({"", {kWalk}, {}, false, {}, 3, ""}, &cause);
        const Signature signature = SignatureOf(report, 3);
        EXPECT_EQ(signature.lead, c.lead);
        EXPECT_EQ(signature.title, c.lead);
    }
}
