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
    char text[64];
    std::snprintf(text, sizeof(text), "%08X  %08X  0001:%08X  ", stack, value, offset);
    return text + module + (name.empty() ? "" : "  " + name + "+0x5");
}

// What symbolization found at a scan line: the chain, innermost first.
struct Found {
    uint32_t value;
    std::vector<SourceLine> chain;
};

struct SignatureCase {
    const char* what;
    std::vector<Lines> frames;
    Lines scan;
    bool thrown;  // the cause has a throw at 00401D28 (0001:00000D28)
    std::vector<Found> symbols;
    unsigned count;
    const char* expected;  // the parts, " < " between them
};

const Lines kWalk = Frame(0x401500, kHost, 0x500, "_ZSt9terminatev");
const std::vector<SourceLine> kCheckout = {{"shop::Order::total() const", "Shop.cpp", 5},
                                           {"Checkout(shop::Order const&)", "Shop.cpp", 12}};

// The frames as the signature names them, " < " between them.
std::string Text(const Signature& signature) {
    std::string text;
    for (const std::string& frame : signature.FrameTexts()) text += (text.empty() ? "" : " < ") + frame;
    return text;
}

Report Read(const SignatureCase& c) {
    Sections s;
    std::vector<Lines> stack = {{"", "Call stack:", "Address   Frame"}};
    stack.insert(stack.end(), c.frames.begin(), c.frames.end());
    s.stack = Sections::Join(stack);
    s.cause = {"", "Cause:", "    abort() was called", "    C++ exception: St12out_of_range"};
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
        {"the walk does not hold the throw: the scan above its word, not below",
         {kWalk},
         {Scan(0x63FE00, 0x401500, 0x500, kHost, "__cxa_throw"), Scan(0x63FE10, 0x401D28, 0xD28),
          Scan(0x63FE30, 0x4015C5, 0x5C5, kHost, "_ZN4shop5ApplyEv"), Scan(0x63FE50, 0x40164D, 0x64D)},
         true,
         {},
         3,
         "Host.exe!std::__throw_out_of_range(char const*) < Host.exe!shop::Apply() < Host.exe 0001:0000064D"},
        {"a word copied beside itself counts once; the reporter's frames are skipped; memcpy joins",
         {kWalk},
         {Scan(0x63FE10, 0x401D28, 0xD28), Scan(0x63FE20, 0x4015C5, 0x5C5), Scan(0x63FE24, 0x4015C5, 0x5C5),
          Scan(0x63FE30, 0x68401000, 0x1000, kReporter, "NewExceptionHandler"),
          Scan(0x63FE40, 0x65691000, 0x1000, kRuntime, "memcpy"), Scan(0x63FE50, 0x40164D, 0x64D)},
         true,
         {},
         3,
         "Host.exe!std::__throw_out_of_range(char const*) < Host.exe 0001:000005C5 < memcpy > Host.exe "
         "0001:0000064D"},
        {"symbols name a frame by the function the code lies in, with its line",
         {kWalk},
         {Scan(0x63FE10, 0x401D28, 0xD28), Scan(0x63FE50, 0x40164D, 0x64D)},
         true,
         {{0x40164D, kCheckout}},
         3,
         "Host.exe!std::__throw_out_of_range(char const*) < Host.exe!Checkout(shop::Order const&) "
         "(Shop.cpp:12)"},
        {"symbols that name a runtime frame skip it, parameters and all",
         {kWalk},
         {Scan(0x63FE10, 0x401D28, 0xD28), Scan(0x63FE20, 0x4015C5, 0x5C5), Scan(0x63FE50, 0x40164D, 0x64D)},
         true,
         {{0x4015C5, {{"std::terminate()", "", 0}}}, {0x40164D, kCheckout}},
         3,
         "Host.exe!std::__throw_out_of_range(char const*) < Host.exe!Checkout(shop::Order const&) "
         "(Shop.cpp:12)"},
        {"symbols at the throw place name it too",
         {kWalk},
         {Scan(0x63FE10, 0x401D28, 0xD28)},
         true,
         {{0x401D28, {{"Config::at(std::string const&) const", "Config.h", 30}}}},
         3,
         "Host.exe!Config::at(std::string const&) const (Config.h:30)"},
        {"K bounds the frames, the throw place among them",
         {kWalk},
         {Scan(0x63FE10, 0x401D28, 0xD28), Scan(0x63FE20, 0x4015C5, 0x5C5), Scan(0x63FE50, 0x40164D, 0x64D)},
         true,
         {},
         2,
         "Host.exe!std::__throw_out_of_range(char const*) < Host.exe 0001:000005C5"},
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
         {{0x65690100, {{"abort", "", 0}}}},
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
    const auto key = [](const Report& r, uint32_t value, unsigned line) {
        const std::vector<SourceLine> chain = {{"Checkout(shop::Order const&)", "Shop.cpp", line}};
        const Annotations symbols = SymbolsFor(r, {{value, chain}});
        return SignatureKey(r, 3, &symbols);
    };
    EXPECT_NE(SignatureKey(a, 3), SignatureKey(b, 3)) << "without symbols, offsets";
    EXPECT_EQ(key(a, 0x40164D, 12), key(b, 0x40184D, 12)) << "moved code, the same function and line";
    EXPECT_NE(key(a, 0x40164D, 12), key(b, 0x40184D, 13)) << "another site";
}
