#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ZkeFiles.h"
#include "reader/SampleReport.h"
#include "zke/ReportFields.h"

// The commands over small logs made of the hand-made report; the end-to-end test reads logs
// that crashing hosts wrote.

namespace {

size_t CountLines(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST(ZkeCommands, BadInputHasADefinedResult) {
    const std::string report = Sections().Text();
    std::mt19937 random(12);
    std::string noise(200000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    struct BadLog {
        const char* name;
        std::string bytes;
        int status;
        size_t whole, damaged;  // lines of list output
    };
    const BadLog cases[] = {
        {"not UTF-8: bytes of a code page in the module's name",
         Replace(report, "Host.exe", "\x83\x5C\x83\x74\x83\x67.exe") + report, 0, 2, 0},
        {"LF line ends", Replace(report + report, "\r\n", "\n"), 2, 0, 0},
        {"ends in the middle of a line", report + report.substr(0, report.size() / 2), 0, 1, 1},
        {"a line of 1 MB", report + Replace(report, "    Stack Dump", std::string(1 << 20, 'A')) + report, 0,
         2, 1},
        {"random bytes", noise, 2, 0, 0},
        {"random bytes between reports", report + noise + report, 0, 2, 1},
        {"random bytes with separators", noise + report.substr(0, 31) + noise + report, 0, 1, 2},
    };
    TempFolder folder("bad-input");
    for (const BadLog& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = folder.Write("bad.ZKE", c.bytes);
        const ZkeRun list = Zke({"list", log});
        EXPECT_EQ(list.status, c.status) << list.err;
        EXPECT_EQ(CountLines(list.out, "C0000005 ACCESS_VIOLATION"), c.whole) << list.out;
        EXPECT_EQ(CountLines(list.out, "damaged at offset"), c.damaged) << list.out;
        if (c.status == 2) {
            EXPECT_NE(list.err.find("not a log"), std::string::npos);
        }
        EXPECT_EQ(Zke({"buckets", log}).status, c.status);
    }
}

TEST(ZkeCommands, DamagedReportsKeepTheirNumbersAndOffsets) {
    const std::string report = Sections().Text();
    const std::string cut = report.substr(0, report.find("File Version Data:"));
    TempFolder folder("damaged");
    const std::string log = folder.Write("d.ZKE", report + cut + "garbage\r\n" + report);
    const ZkeRun list = Zke({"list", log});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("\n2  damaged at offset " + std::to_string(report.size()) + ": "),
              std::string::npos)
        << list.out;
    EXPECT_NE(
        list.out.find(
            "\n3  12/22/2026  8:52:11:368  C0000005 ACCESS_VIOLATION  Host.exe 01:000005B3  "
            "[C++ exception: class order_error]  Host.exe!ApplyDiscount+0x3 < Host.exe 0001:000005C5  " +
            std::to_string(report.size()) + " bytes\n"),
        std::string::npos)
        << list.out;
    // A whole report with bytes after it: the report, and the bytes as damage of their own.
    const std::string trailing = folder.Write("t.ZKE", report + "not the format\r\n" + report);
    const ZkeRun json = Zke({"list", "--json", trailing});
    EXPECT_EQ(CountLines(json.out, "\"code\":\"C0000005\""), 2u) << json.out;
    EXPECT_NE(json.out.find("{\"log\":" + JsonString(trailing) +
                            ",\"report\":1,\"offset\":" + std::to_string(report.size()) +
                            ",\"size\":16,\"damaged\":true,\"trailing\":true"),
              std::string::npos)
        << json.out;
    const ZkeRun show = Zke({"show", log, "2"});
    EXPECT_EQ(show.out, cut + "garbage\r\n");
    EXPECT_EQ(Zke({"show", log, "4"}).status, 1);
    EXPECT_EQ(Zke({"show", trailing, "1"}).out, report)
        << "the bytes after a whole report are not part of it";
}

TEST(ZkeCommands, BucketsFoldLetterCaseAndCountLargestFirst) {
    const std::string report = Sections().Text();
    const std::string upper = Replace(report, "Z:\\app\\Host.exe", "Z:\\OTHER\\HOST.EXE");
    const std::string later = Replace(report, "12/22/2026  8:52:11:368", "1/3/2027 10:00:00:000");
    const std::string elsewhere = Replace(report, "0001:000005C5", "0001:000005C6");
    TempFolder folder("buckets");
    const std::string a = folder.Write("a.ZKE", elsewhere + report);
    const std::string b = folder.Write("b.ZKE", upper + later);
    const ZkeRun run = Zke({"buckets", a, b, "--json"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(
        run.out,
        "{\"count\":3,\"first\":\"12/22/2026  8:52:11:368\",\"last\":\"1/3/2027 10:00:00:000\",\"example\":{"
        "\"log\":" +
            JsonString(a) +
            ",\"report\":2},\"module\":\"Host.exe\",\"address\":\"01:000005B3\",\"cause\":\"C++ exception: "
            "class "
            "order_error\",\"frames\":[{\"module\":\"Host.exe\",\"address\":\"0001:000005B3\",\"function\":"
            "\"ApplyDiscount\"},{\"module\":\"Host.exe\",\"address\":\"0001:000005C5\"}]}\n"
            "{\"count\":1,\"first\":\"12/22/2026  8:52:11:368\",\"last\":\"12/22/2026  8:52:11:368\","
            "\"example\":{\"log\":" +
            JsonString(a) +
            ",\"report\":1},\"module\":\"Host.exe\",\"address\":\"01:000005B3\",\"cause\":\"C++ exception: "
            "class "
            "order_error\",\"frames\":[{\"module\":\"Host.exe\",\"address\":\"0001:000005B3\",\"function\":"
            "\"ApplyDiscount\"},{\"module\":\"Host.exe\",\"address\":\"0001:000005C6\"}]}\n");
    // With one frame the second frame no longer tells the two apart.
    EXPECT_EQ(CountLines(Zke({"buckets", a, b, "--frames", "1"}).out, "\n"), 1u);
}

TEST(ZkeCommands, UsageAndFilesThatCannotBeRead) {
    EXPECT_EQ(Zke({}).status, 1);
    EXPECT_EQ(Zke({"list"}).status, 1);
    EXPECT_EQ(Zke({"frobnicate", "x"}).status, 1);
    EXPECT_EQ(Zke({"show", "x"}).status, 1);
    EXPECT_EQ(Zke({"symbolize", "x"}).status, 1);
    EXPECT_EQ(Zke({"buckets", "x", "--frames"}).status, 1);
    const ZkeRun missing = Zke({"list", "/nonexistent/zke.ZKE"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("/nonexistent/zke.ZKE: cannot be opened"), std::string::npos);
}

TEST(JsonString, EscapesWhatJsonCannotHoldAndKeepsUtf8) {
    EXPECT_EQ(JsonString("a\"b\\c\r\n"), "\"a\\\"b\\\\c\\u000D\\u000A\"");
    EXPECT_EQ(JsonString("\xC3\xA9t\xC3"), "\"\xC3\xA9t\\u00C3\"");
    EXPECT_EQ(JsonString("\x83\x5C"), "\"\\u0083\\\\\"");
    EXPECT_EQ(JsonString("\xED\xA0\x80"), "\"\\u00ED\\u00A0\\u0080\"");  // a surrogate is not UTF-8
}

namespace {

// A frame block in the layout of FrameTwo, with a symbol or an export when given.
Lines Frame(uint32_t address, const std::string& module, uint32_t offset, const std::string& symbol = "",
            const std::string& exportName = "") {
    char head[32], logical[48], listing[64];
    std::snprintf(head, sizeof(head), "%08X  0063FE88", address);
    std::snprintf(logical, sizeof(logical), "    Logical Address: 0001:%08X", offset);
    std::snprintf(listing, sizeof(listing), "------> %08x c3               ret", address);
    Lines frame = {head, "    Filename: " + module, logical};
    if (!symbol.empty()) frame.push_back("    Nearest symbol: " + symbol + "+0x3");
    if (!exportName.empty()) frame.push_back("    Nearest export: " + exportName + "+0x10");
    frame.push_back(listing);
    frame.push_back("    Stack Dump");
    return frame;
}

std::string ReportWith(const std::vector<Lines>& frames, const Lines& cause) {
    Sections s;
    std::vector<Lines> stack = {{"", "Call stack:", "Address   Frame"}};
    stack.insert(stack.end(), frames.begin(), frames.end());
    s.stack = Sections::Join(stack);
    s.cause = cause.empty() ? Lines{} : Sections::Join({{"", "Cause:"}, cause});
    return s.Text();
}

const char kHost[] = "Z:\\app\\Host.exe";
const char kRuntime[] = "C:\\windows\\system32\\msvcrt.dll";
const char kReporter[] = "Z:\\app\\ZKExHand.dll";

Lines Thrown(const std::string& type, const std::string& at) {
    return {"    abort() was called", "    C++ exception: " + type, "    thrown at " + at + "  " + kHost};
}

}  // namespace

TEST(ZkeCommands, BucketsGroupBySignature) {
    const Lines terminate1 = Frame(0x401500, kHost, 0x500), terminate2 = Frame(0x401600, kHost, 0x600);
    struct Pair {
        const char* what;
        std::string a, b;
        bool together;
        const char* frames;
    };
    const Pair pairs[] = {
        {"a named frame in another build", ReportWith({Frame(0x4015B3, kHost, 0x5B3, "Apply")}, {}),
         ReportWith({Frame(0x4017B3, kHost, 0x7B3, "Apply")}, {}), true, "3"},
        {"frames without names differ by address", ReportWith({Frame(0x4015B3, kHost, 0x5B3)}, {}),
         ReportWith({Frame(0x4017B3, kHost, 0x7B3)}, {}), false, "3"},
        {"two thrown types, same frames",
         ReportWith({terminate1, terminate2}, Thrown("St12out_of_range", "00401D28  0001:00000D28")),
         ReportWith({terminate1, terminate2}, Thrown("i", "00401D28  0001:00000D28")), false, "3"},
        {"two throw sites", ReportWith({terminate1}, Thrown("i", "00401D28  0001:00000D28")),
         ReportWith({terminate1}, Thrown("i", "00401E28  0001:00000E28")), false, "3"},
        {"the frames below the throw do not count",
         ReportWith({terminate1, Frame(0x401D28, kHost, 0xD28), Frame(0x402000, kHost, 0x1000)},
                    Thrown("i", "00401D28  0001:00000D28")),
         ReportWith({terminate2, Frame(0x401D28, kHost, 0xD28), Frame(0x402000, kHost, 0x1000)},
                    Thrown("i", "00401D28  0001:00000D28")),
         true, "3"},
        {"the frames above the throw do",
         ReportWith({Frame(0x401D28, kHost, 0xD28), Frame(0x402000, kHost, 0x1000)},
                    Thrown("i", "00401D28  0001:00000D28")),
         ReportWith({Frame(0x401D28, kHost, 0xD28), Frame(0x402100, kHost, 0x1100)},
                    Thrown("i", "00401D28  0001:00000D28")),
         false, "3"},
        {"the reporter's and the runtime's abort are skipped",
         ReportWith({Frame(0x68401000, kReporter, 0x0), Frame(0x65690000, kRuntime, 0x100, "", "abort"),
                     Frame(0x4015B3, kHost, 0x5B3)},
                    {"    abort() was called"}),
         ReportWith({Frame(0x4015B3, kHost, 0x5B3)}, {"    abort() was called"}), true, "1"},
        {"memcpy joins its caller",
         ReportWith({Frame(0x65691000, kRuntime, 0x1000, "", "memcpy"), Frame(0x4015B3, kHost, 0x5B3, "A")},
                    {}),
         ReportWith({Frame(0x65691000, kRuntime, 0x1000, "", "memcpy"), Frame(0x4015B3, kHost, 0x5B3, "B")},
                    {}),
         false, "1"},
        {"two assertions",
         ReportWith({Frame(0x4015B3, kHost, 0x5B3)},
                    {"    abort() was called", "    assertion failed: a (x.cpp:1)"}),
         ReportWith({Frame(0x4015B3, kHost, 0x5B3)},
                    {"    abort() was called", "    assertion failed: b (x.cpp:2)"}),
         false, "3"},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.what);
        TempFolder folder("signature");
        const std::string log = folder.Write("s.ZKE", p.a + p.b);
        const ZkeRun run = Zke({"buckets", log, "--frames", p.frames});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(CountLines(run.out, "\n"), p.together ? 1u : 2u) << run.out;
    }
}

TEST(ZkeCommands, ListShowAndBucketsDemangleTheThrownType) {
    TempFolder folder("demangle");
    const std::string report =
        ReportWith({Frame(0x4015B3, kHost, 0x5B3)}, Thrown("St12out_of_range", "00401D28  0001:00000D28"));
    const std::string log = folder.Write("d.ZKE", report);
    EXPECT_NE(Zke({"list", log}).out.find("[C++ exception: std::out_of_range]"), std::string::npos);
    const std::string shown = Zke({"show", log, "1"}).out;
    EXPECT_EQ(shown, Replace(report, "C++ exception: St12out_of_range", "C++ exception: std::out_of_range"));
    EXPECT_NE(Zke({"buckets", log}).out.find("  [C++ exception: std::out_of_range]"), std::string::npos);
}
