/*
 * Runs zke commands over small logs and checks exit status, standard output and standard error.
 * Most tests edit the text of the sample report, through Replace or by changing the lines held in
 * Sections, join the results into a log in a TempFolder and pass its path to Zke. The expected
 * numbers, offsets and counts follow from the order in which the reports were joined. A few tests
 * call HtmlText, JsonString and JsonText directly, without a log.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "ZkeFiles.h"
#include "ZkeReports.h"
#include "base/ReportFormat.h"
#include "reader/SampleReport.h"
#include "triage/HtmlPage.h"
#include "triage/JsonText.h"
#include "triage/ReportQueries.h"

using namespace zkexhand;

// The commands over small logs made of the hand-made report; the end-to-end test reads logs
// that crashing hosts wrote.

namespace {

// Counts occurrences, not lines: two hits on one line count twice, and because the search moves on
// by one character, overlapping hits count too. With "\n" as the part it gives the number of
// finished lines, which is how the tests count buckets.
size_t CountLines(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Changes every occurrence and returns the new text; the caller's copy stays as it was. If from
// does not occur, the text comes back unchanged, so a test that relies on an edit needs the sample
// to hold exactly that spelling.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains from is not
    // replaced again. An empty from would match at every position and the loop would not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST(ZkeCommands, BadInputHasADefinedResult) {
    const std::string report = Sections().Text();
    // The fixed seed gives the same noise on every run and platform, since the standard defines
    // the output of mt19937. A failure can therefore be repeated with the same bytes.
    std::mt19937 random(12);
    std::string noise(200000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    // whole counts the reports that list shows with their exception, and damaged counts the
    // entries it shows as damaged. An unfinished report can still count as whole: one full report
    // followed by half of another expects 2 and 0.
    struct BadLog {
        const char* name;
        std::string bytes;
        int status;
        size_t whole, damaged;  // lines of list output
    };
    // Damage alone does not change the status: a log with at least one readable report expects 0,
    // and only the log of pure noise expects 2. In the first row the name holds the byte 0x5C,
    // which is also the ASCII backslash, so it must survive as part of a code page character.
    const BadLog cases[] = {
        {"not UTF-8: bytes of a code page in the module's name",
         Replace(report, "Host.exe", "\x83\x5C\x83\x74\x83\x67.exe") + report, 0, 2, 0},
        {"LF line ends, read as CR LF", Replace(report + report, "\r\n", "\n"), 0, 2, 0},
        {"LF line ends, one report with a stray CR",
         Replace(report, "\r\n", "\n") +
             Replace(Replace(report, "\r\n", "\n"), "Call stack:", "Call\rstack:"),
         0, 1, 1},
        {"ends in the middle of a line: unfinished", report + report.substr(0, report.size() / 2), 0, 2, 0},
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
        // buckets must judge a log as list does, so both commands are held to the same status for
        // the same bytes.
        EXPECT_EQ(Zke({"buckets", log}).status, c.status);
    }
}

TEST(ZkeCommands, DamagedReportsKeepTheirNumbersAndOffsets) {
    const std::string report = Sections().Text();
    // Everything from the file version data on is missing here, closing line included. With the
    // garbage line behind it, this piece counts as damaged and not merely as unfinished.
    const std::string cut = report.substr(0, report.find("File Version Data:"));
    TempFolder folder("damaged");
    const std::string log = folder.Write("d.ZKE", report + cut + "garbage\r\n" + report);
    const ZkeRun list = Zke({"list", log});
    EXPECT_EQ(list.status, 0);
    // Report 1 fills the bytes from 0 to report.size() - 1, so the damaged one starts at exactly
    // report.size(). It uses up number 2, and the whole report behind it is number 3.
    EXPECT_NE(list.out.find("\n2  damaged at offset " + std::to_string(report.size()) + ": "),
              std::string::npos)
        << list.out;
    EXPECT_NE(
        list.out.find(
            "\n3  2026-12-22T08:52:11.368  C0000005 ACCESS_VIOLATION  Host.exe 01:000005B3  "
            "[C++ exception: class order_error]  Host.exe!ApplyDiscount+0x3 < Host.exe 0001:000005C5  " +
            std::to_string(report.size()) + " bytes\n"),
        std::string::npos)
        << list.out;
    // A whole report with bytes after it: the report, and the bytes as damage of their own.
    const std::string trailing = folder.Write("t.ZKE", report + "not the format\r\n" + report);
    const ZkeRun json = Zke({"list", "--json", trailing});
    EXPECT_EQ(CountLines(json.out, "\"code\":\"C0000005\""), 2u) << json.out;
    // The stray line is 14 characters plus CR LF, hence size 16. It carries number 1, that of the
    // report before it, so the bytes after a whole report do not shift the numbers of later
    // reports.
    EXPECT_NE(json.out.find("{\"log\":" + JsonString(trailing) +
                            ",\"report\":1,\"offset\":" + std::to_string(report.size()) +
                            ",\"size\":16,\"damaged\":true,\"trailing\":true"),
              std::string::npos)
        << json.out;
    const ZkeRun show = Zke({"show", log, "2"});
    // For a damaged report, show gives back the bytes as they stand in the log, up to the start of
    // the next report.
    EXPECT_EQ(show.out, cut + "garbage\r\n");
    EXPECT_EQ(Zke({"show", log, "4"}).status, 1);
    EXPECT_EQ(Zke({"show", trailing, "1"}).out, report)
        << "the bytes after a whole report are not part of it";
}

// What the sample report's Threads, Modules and System sections give list and buckets.
const char kSampleProcess[] =
    ",\"os\":\"Windows 10.0.19045 (Wine 9.0)\",\"codePage\":1252,\"mainModule\":{\"file\":\"Host.exe\","
    "\"version\":\"1.2.3.4\",\"codeId\":\"5F3A1B2C12000\"},\"threads\":2,\"addressSpace\":{\"freeMiB\":1800,"
    "\"totalMiB\":2047,\"largestFreeKiB\":1048576}";

TEST(ZkeCommands, ListCarriesTheProcessWhereTheReportDescribesIt) {
    TempFolder folder("process");
    Sections old;
    old.threads.clear();
    old.modules.clear();
    old.system.clear();
    // The sample lists two threads and this line stands for 62 more, so the count must be 2 + 62 =
    // 64 and not the number of threads written out. That also keeps this report from matching
    // kSampleProcess, which has 2.
    Sections more;
    more.threads.push_back("    (62 more threads)");
    const std::string log = folder.Write("p.ZKE", Sections().Text() + old.Text() + more.Text());
    const ZkeRun run = Zke({"list", "--json", log});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(CountLines(run.out, kSampleProcess), 1u) << run.out;
    EXPECT_EQ(CountLines(run.out, "\"threads\":"), 2u) << "an older report has none";
    EXPECT_EQ(CountLines(run.out, "\"threads\":64,"), 1u);
    // show gives the sections as they stand.
    EXPECT_NE(Zke({"show", log, "1"}).out.find("\r\nModules:\r\n00400000  00012000  5F3A1B2C12000"),
              std::string::npos);
}

TEST(ZkeCommands, ListSaysWhyAReportIsCutShort) {
    TempFolder folder("cut");
    // Without its closing line a report counts as cut short. What follows it tells why: one copy
    // is followed by the line for an ended thread, one by the line for lack of time, and the last
    // by nothing, which reads as unfinished.
    Sections cut;
    cut.threads.clear();
    cut.modules.clear();
    cut.system.clear();
    cut.end.clear();
    const std::string log = folder.Write("c.ZKE", Sections().Text() + cut.Text() + kThreadEndedLine + "\r\n" +
                                                      cut.Text() + kOutOfTimeLine + "\r\n" + cut.Text());
    const ZkeRun text = Zke({"list", log});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(CountLines(text.out, "(cut short: the thread writing it ended)"), 1u) << text.out;
    EXPECT_EQ(CountLines(text.out, "(cut short: it ran out of time)"), 1u) << text.out;
    EXPECT_EQ(CountLines(text.out, "(cut short: unfinished)"), 1u) << text.out;
    const ZkeRun json = Zke({"list", "--json", log});
    // Three cut copies and one whole report give three cut_short members, so a whole report must
    // not carry the member at all. A cut report is also not a damaged one, which the last count
    // checks.
    EXPECT_EQ(CountLines(json.out, "\"cut_short\":"), 3u) << json.out;
    EXPECT_EQ(CountLines(json.out, "\"cut_short\":\"unfinished\""), 1u) << json.out;
    EXPECT_EQ(CountLines(json.out, "\"damaged\""), 0u) << json.out;
}

TEST(ZkeCommands, ListGivesWhatTheApplicationToldTheReporter) {
    TempFolder folder("context");
    // The annotation covers the escapes: <U+003D> puts an equals sign into the name without ending
    // it, and <U+003C> followed by U+0041> must give the literal text <U+0041>, not the letter A.
    // Decoding the result a second time would break that.
    const std::string context =
        "\r\nAnnotations:\r\n    plugin=scanner\r\n    a<U+003D>b=x<U+003C>U+0041><U+0009>\xE9\r\n"
        "\r\nBreadcrumbs:\r\n    2027-01-03 09:05:07.042 thread 36: opened\r\n    (cut at 256 bytes)\r\n"
        "\r\nAttached Files:\r\n    File: Z:\\app\\app.log\r\n    Size: 12 bytes, the last 7 follow\r\n"
        "        end\r\n        last\r\n    File: Z:\\app\\gone.log\r\n"
        "    (not read: it cannot be opened, status C0000034)\r\n";
    const std::string log = folder.Write("x.ZKE", Sections().Text() + context + Sections().Text());
    const ZkeRun run = Zke({"list", "--json", log});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(CountLines(run.out, "\"annotations\":"), 1u) << "a report without them has none";
    EXPECT_EQ(
        CountLines(
            run.out,
            "\"annotations\":{\"plugin\":\"scanner\",\"a=b\":\"x<U+0041>\\u0009\\u00E9\"},"
            "\"breadcrumbs\":[{\"time_local\":\"2027-01-03 09:05:07.042\",\"thread\":36,"
            "\"text\":\"opened\",\"cut\":true}],"
            "\"attached_files\":[{\"path\":\"Z:\\\\app\\\\app.log\",\"size\":12,\"tail_bytes\":7,"
            "\"tail\":\"end\\u000Alast\\u000A\"},"
            "{\"path\":\"Z:\\\\app\\\\gone.log\",\"not_read\":\"it cannot be opened, status C0000034\"}]}"),
        1u)
        << run.out;
}

TEST(ZkeCommands, BucketsFoldLetterCaseAndCountLargestFirst) {
    // Three of the four reports belong together: upper differs in folder and letter case, later in
    // its time. Only elsewhere has another second frame, at 5C6 instead of 5C5, and so makes a
    // second bucket.
    const std::string report = Sections().Text();
    const std::string upper = Replace(report, "Z:\\app\\Host.exe", "Z:\\OTHER\\HOST.EXE");
    const std::string later = Replace(report, "12/22/2026  8:52:11:368", "1/3/2027 10:00:00:000");
    const std::string elsewhere = Replace(report, "0001:000005C5", "0001:000005C6");
    TempFolder folder("buckets");
    const std::string a = folder.Write("a.ZKE", elsewhere + report);
    const std::string b = folder.Write("b.ZKE", upper + later);
    const ZkeRun run = Zke({"buckets", a, b, "--json"});
    EXPECT_EQ(run.status, 0);
    // The single report comes first in the first log, yet its bucket is printed last because the
    // larger count leads. The example of the larger bucket is its first report in argument order,
    // number 2 of a.ZKE, and its last time comes from the report of 2027.
    EXPECT_EQ(
        run.out,
        "{\"count\":3,\"first_local\":\"2026-12-22T08:52:11.368\",\"last_local\":\"2027-01-03T10:00:00.000\","
        "\"example\":{"
        "\"log\":" +
            JsonString(a) + ",\"report\":2" + kSampleProcess +
            "},\"module\":\"Host.exe\",\"address\":\"01:000005B3\",\"kind\":\"crash\",\"cause\":\"C++ "
            "exception: "
            "class "
            "order_error\",\"frames\":[{\"module\":\"Host.exe\",\"address\":\"0001:000005B3\",\"function\":"
            "\"ApplyDiscount\"},{\"module\":\"Host.exe\",\"address\":\"0001:000005C5\"}]}\n"
            "{\"count\":1,\"first_local\":\"2026-12-22T08:52:11.368\",\"last_local\":\"2026-12-22T08:52:11."
            "368\","
            "\"example\":{\"log\":" +
            JsonString(a) + ",\"report\":1" + kSampleProcess +
            "},\"module\":\"Host.exe\",\"address\":\"01:000005B3\",\"kind\":\"crash\",\"cause\":\"C++ "
            "exception: "
            "class "
            "order_error\",\"frames\":[{\"module\":\"Host.exe\",\"address\":\"0001:000005B3\",\"function\":"
            "\"ApplyDiscount\"},{\"module\":\"Host.exe\",\"address\":\"0001:000005C6\"}]}\n");
    // With one frame the second frame no longer tells the two apart.
    EXPECT_EQ(CountLines(Zke({"buckets", a, b, "--frames", "1"}).out, "\n"), 1u);
}

// A crash is counted once however many copies of it the logs hold, as the collector keeps it:
// a copy its writer did not finish (no closing line) before a whole one gives its place to that
// one, even when it lost the frames that sign it; a cut copy after either is not counted.
TEST(ZkeCommands, BucketsCountACrashOnceWhateverItsCopies) {
    const std::string report = Sections().Text();
    // Cuts behind the first line end at or after the given position, so the copy ends with a whole
    // line. What is tested is a report that lacks its rest, not one that breaks off within a line.
    const auto cutAt = [&](size_t at) { return report.substr(0, report.find("\r\n", at) + 2); };
    TempFolder folder("crash-once");
    const std::string a = folder.Write("a.ZKE", cutAt(report.size() / 3) + report);
    const std::string b = folder.Write("b.ZKE", cutAt(report.size() / 2));
    const ZkeRun run = Zke({"buckets", a, b, "--json"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(CountLines(run.out, "\n"), 1u) << run.out;
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // output begins with a count of 1. Three copies, two of them cut, still make one crash.
    EXPECT_EQ(run.out.rfind("{\"count\":1,", 0), 0u) << run.out;
    // The example is the whole copy, number 2 in the first log, although the cut copy before it
    // was read first.
    EXPECT_NE(run.out.find("\"log\":" + JsonString(a) + ",\"report\":2"), std::string::npos) << run.out;
    EXPECT_NE(Zke({"list", b, "--json"}).out.find("\"cut_short\":\"unfinished\""), std::string::npos)
        << "the copy that stops short reads as unfinished";
}

TEST(ZkeCommands, UsageAndFilesThatCannotBeRead) {
    // Status 1 marks a command line that cannot be used, status 2 a log that cannot be read. The
    // file x need not exist for the first group: the missing or unknown argument is reported
    // before a missing file would be.
    EXPECT_EQ(Zke({}).status, 1);
    EXPECT_EQ(Zke({"list"}).status, 1);
    EXPECT_EQ(Zke({"frobnicate", "x"}).status, 1);
    EXPECT_EQ(Zke({"show", "x"}).status, 1);
    // Symbol folders may also come from _NT_SYMBOL_PATH, so this case expects a run in which that
    // variable names none.
    EXPECT_EQ(Zke({"symbolize", "x"}).status, 1);
    EXPECT_EQ(Zke({"buckets", "x", "--frames"}).status, 1);
    const ZkeRun missing = Zke({"list", "/nonexistent/zke.ZKE"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("/nonexistent/zke.ZKE: cannot be opened"), std::string::npos);
}

// Command lines over a folder of logs: what each prints on which stream, and its status.
TEST(ZkeCommands, ConventionsOfTheCommandLine) {
    const std::string report = Sections().Text();
    // Differs from the sample in the second frame alone. b.zke holds both, so the rows below
    // expect one bucket of 2 with --frames 1, and two buckets of 1 with --frames 2.
    const std::string other = Replace(report, "0001:000005C5", "0001:000005C6");
    TempFolder folder("conventions");
    // Paths as the walk spells them, with the platform's separator.
    auto path = [&](const char* name) {
        return std::filesystem::path(folder.Path(name)).make_preferred().string();
    };
    const std::string a = path("logs/a.ZKE"), b = path("logs/sub/b.zke"), c = path("logs/sub/deeper/c.Zke");
    folder.Write("logs/a.ZKE", report);
    folder.Write("logs/sub/b.zke", other + report);
    // Neither text file may be taken for a log. The rows that list the folder expect an empty
    // error stream, so a walk that picked this one up would fail them, and the folder holding only
    // readme.txt must be reported as having no log.
    folder.Write("logs/notes.txt", "not a log");
    folder.Write("logs/sub/deeper/c.Zke", report);
    folder.Write("empty/readme.txt", "no logs here");
    std::error_code ec;
    // The link leads back to the folder that contains it, so a walk that followed it would meet
    // the same logs again. The error code is not checked: where the system refuses to create the
    // link, the test goes on without the loop.
    std::filesystem::create_directory_symlink(folder.Path("logs"), folder.Path("logs/sub/loop"), ec);
    const std::string logs = folder.Path("logs"), empty = folder.Path("empty"), missing = path("missing.ZKE");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // expected to hold these; "" expects the stream empty
    };
    // A row looks for one piece of text per stream, so the same command appears several times
    // where several pieces matter. The order of the logs needs two finds in one output and is
    // checked after the loop.
    const Case cases[] = {
        {{"--help"}, 0, "EXIT STATUS", ""},
        {{"-h"}, 0, "zke html LOG... -o FILE.html", ""},
        {{"--version"}, 0, "zke 1.", ""},
        {{"list", "--help"}, 0, "usage: zke list LOG... [--json] [--follow]\n", ""},
        {{"html", "-h"}, 0, "--output FILE, -o FILE", ""},
        {{},
         1,
         "",
         "zke: no command\nusage: zke list LOG... [--json] [--follow]\n       zke show LOG N [--json]\n"},
        {{"frobnicate"}, 1, "", "zke: unknown command frobnicate\n"},
        {{"list", "--frames", "2", a}, 1, "", "zke: unknown option --frames\n"},
        {{"list", "--json=yes", a}, 1, "", "zke: --json takes no value\n"},
        {{"buckets", a, "--frames"}, 1, "", "zke: --frames needs a value (K)\n"},
        {{"buckets", a, "--frames=x"}, 1, "", "zke: --frames needs a number\n"},
        {{"buckets", "--frames=1", b}, 0, "2  ", ""},
        {{"buckets", "--frames", "1", b}, 0, "2  ", ""},
        {{"buckets", b, "--frames", "2"}, 0, "\n1  ", ""},
        {{"html", a}, 1, "", "zke: html needs -o FILE.html\n"},
        {{"show", a}, 1, "", "zke: show takes one log and a report number\n"},
        {{"show", logs, "1"}, 1, "", "zke: show takes one log and a report number\n"},
        {{"symbolize", a}, 1, "", "zke: symbolize needs --symbols DIR... or _NT_SYMBOL_PATH\n"},
        // A folder: its logs in sorted order, whatever the letter case of .ZKE, through no loop.
        {{"list", logs}, 0, a + ":\n1  2026-12-22T08:52:11.368  C0000005", ""},
        {{"list", logs}, 0, b + ":\n1  ", ""},
        {{"list", logs}, 0, "\n" + c + ":\n1  ", ""},
        {{"list", "--", a}, 0, "1  2026-12-22T08:52:11.368", ""},
        {{"list", empty}, 2, "", "zke: " + empty + ": a folder with no *.ZKE log\n"},
        // A missing file among several: its problem on standard error, no heading for it.
        {{"list", a, missing}, 2, a + ":\n1  ", "zke: " + missing + ": cannot be opened\n"},
        {{"show", a, "1", "--json"}, 0, "{\"log\":" + JsonString(a) + ",\"report\":1,\"offset\":0,", ""},
        {{"list", "--json", a},
         0,
         "{\"log\":" + JsonString(a) +
             ",\"report\":1,\"offset\":0,\"size\":" + std::to_string(report.size()) +
             ",\"time_local\":\"2026-12-22T08:52:11.368\",\"kind\":\"crash\",\"code\":\"C0000005\"",
         ""},
    };
    for (const Case& k : cases) {
        std::string line;
        for (const std::string& arg : k.args) line += arg + " ";
        SCOPED_TRACE(line);
        const ZkeRun run = Zke(k.args);
        EXPECT_EQ(run.status, k.status);
        // An empty expectation cannot go through find, since an empty string is found in every
        // text. It is compared instead, so that stray output on the other stream fails the row.
        if (k.out.empty())
            EXPECT_EQ(run.out, "");
        else
            EXPECT_NE(run.out.find(k.out), std::string::npos) << run.out;
        if (k.err.empty())
            EXPECT_EQ(run.err, "");
        else
            EXPECT_NE(run.err.find(k.err), std::string::npos) << run.err;
    }
    const ZkeRun walked = Zke({"list", logs});
    EXPECT_LT(walked.out.find(a + ":"), walked.out.find(b + ":"));
    EXPECT_LT(walked.out.find(b + ":"), walked.out.find(c + ":"));
    // One report in a.ZKE, two in b.zke and one in c.Zke make 4. Following the link would raise
    // the count.
    EXPECT_EQ(CountLines(walked.out, "C0000005"), 4u) << "each log once, the loop not followed";
    EXPECT_EQ(Zke({"list", a, missing}).out.find(missing), std::string::npos);
}

TEST(ZkeHtml, OneRowPerBucketChartsAndTheExampleEscaped) {
    // The thrown type holds characters that HTML gives a meaning, so the page shows whether report
    // text is escaped on its way in.
    const std::string report = Replace(Sections().Text(), "class order_error", "class a<b>&c");
    // The main module's version from the Modules section; in an older log without one, from
    // the .exe's version data.
    const std::string later = Replace(Replace(report, "12/22/2026  8:52:11:368", "12/24/2026 23:00:00:000"),
                                      "    Version 1.2.3.4", "    Version 1.10.0.0");
    // The only report with another second frame, and the third in the log. It makes the second
    // bucket, which is why the link further down reads a.ZKE #3 and leads to example-2.
    const std::string other = Replace(report, "0001:000005C5", "0001:000005C6");
    Sections older;
    older.threads.clear();
    older.modules.clear();
    older.system.clear();
    const std::string old = Replace(Replace(older.Text(), "File Version 1.2.3.4", "File Version 1.9.0.0"),
                                    "class order_error", "class a<b>&c");
    TempFolder folder("html");
    const std::string a = folder.Write("a.ZKE", report + later + other + old);
    const std::string page = folder.Path("page.html");
    const ZkeRun run = Zke({"html", a, "-o", page});
    EXPECT_EQ(run.status, 0) << run.err;
    // Read in binary mode, so that the checks with line ends see the bytes of the page as they
    // were written, on Windows too.
    std::ifstream in(page, std::ios::binary);
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(CountLines(html, "<tr class=\"bucket\""), CountLines(Zke({"buckets", a}).out, "\n"));
    EXPECT_EQ(CountLines(html, "<tr class=\"bucket\""), 2u);
    // Per day with the day between at 0; per version in numeric order.
    const std::string days = html.substr(html.find("id=\"per-day\""));
    // The reports are dated the 22nd and the 24th, and none the 23rd. The chart must still show
    // that day, with 0, or the gap between the two days would not be visible.
    EXPECT_LT(days.find(">2026-12-22<"), days.find(">2026-12-23<"));
    EXPECT_LT(days.find(">2026-12-23<"), days.find(">2026-12-24<"));
    EXPECT_NE(days.find("<title>2026-12-23: 0</title>"), std::string::npos);
    const std::string versions = html.substr(html.find("id=\"per-version\""));
    EXPECT_LT(versions.find("<title>1.2.3.4: 2</title>"), versions.find("<title>1.9.0.0: 1</title>"));
    EXPECT_LT(versions.find("<title>1.9.0.0: 1</title>"), versions.find("<title>1.10.0.0: 1</title>"));
    EXPECT_NE(html.find("<pre>\n\n=========================\n12/22/2026  8:52:11:368\n"), std::string::npos);
    EXPECT_NE(html.find("C++ exception: class a&lt;b&gt;&amp;c"), std::string::npos);
    EXPECT_EQ(html.find("class a<b>"), std::string::npos);
    // The search covers the whole page, so even a namespace address on an inline SVG element would
    // fail it.
    EXPECT_EQ(html.find("http"), std::string::npos) << "nothing from the network";
    EXPECT_NE(html.find("<a href=\"#example-2\">a.ZKE #3</a>"), std::string::npos);
    EXPECT_NE(html.find("<section class=\"example\" id=\"example-2\">"), std::string::npos);
}

TEST(ZkeHtml, TextIsEscapedAndAlwaysUtf8) {
    EXPECT_EQ(HtmlText("a<b>&\"c\"\r\n"), "a&lt;b&gt;&amp;&quot;c&quot;\n");
    // Valid UTF-8 passes through, a lone 0xE9 becomes the two bytes of é, and a control character
    // becomes U+FFFD. CR is dropped in the line above, so CR LF ends up as LF.
    EXPECT_EQ(HtmlText("\xC3\xA9 \xE9 \x01"), "\xC3\xA9 \xC3\xA9 \xEF\xBF\xBD");
}

TEST(JsonString, EscapesWhatJsonCannotHoldAndKeepsUtf8) {
    EXPECT_EQ(JsonString("a\"b\\c\r\n"), "\"a\\\"b\\\\c\\u000D\\u000A\"");
    EXPECT_EQ(JsonString("\xC3\xA9t\xC3"), "\"\xC3\xA9t\\u00C3\"");
    EXPECT_EQ(JsonString("\x83\x5C"), "\"\\u0083\\\\\"");
    EXPECT_EQ(JsonString("\xED\xA0\x80"), "\"\\u00ED\\u00A0\\u0080\"");  // a surrogate is not UTF-8
    EXPECT_EQ(JsonString("\x7F\x1F\t"), "\"\\u007F\\u001F\\u0009\"");
}

// The tree keeps its members in the order they were set, and its strings are written as
// JsonString writes them, also where nlohmann's own dump would refuse them (not UTF-8).
TEST(JsonText, WritesMembersInOrderAndStringsAsZkeDoes) {
    // zeta is set before alpha, so sorted members would show at once. 4294967296 is 2 to the power
    // of 32, one more than 32 bits can hold, and must be written in full.
    Json value = {{"zeta", "\x95\\.exe"}, {"alpha", Json::array({1u, 0u, 4294967296u})}};
    value["mid"] = {{"flag", true}, {"off", false}, {"list", Json::array()}, {"none", Json::object()}};
    value["\x83key"] = "a\r\n";
    EXPECT_EQ(JsonText(value),
              "{\"zeta\":\"\\u0095\\\\.exe\",\"alpha\":[1,0,4294967296],"
              "\"mid\":{\"flag\":true,\"off\":false,\"list\":[],\"none\":{}},"
              "\"\\u0083key\":\"a\\u000D\\u000A\"}");
    // By default nlohmann's dump throws on a string that is not UTF-8, and both the zeta value and
    // the last key are such strings. Replacing JsonText by dump would therefore turn names from a
    // code page into exceptions.
    EXPECT_THROW(value.dump(), nlohmann::json::type_error);
}

// A walk cut before its first frame (or skipped) is followed by the frame-pointer walk: its
// frames are the report's for list and buckets, as they are after a walk cut later.
TEST(ZkeCommands, TheFramePointerWalkAfterACutIsTheReportsCallStack) {
    const std::string kCutLine = "    (cut short by exception C0000005 at 10001234)";
    Sections cutEarly;
    cutEarly.stack = Sections::Join(
        {{"", "Call stack:", "Address   Frame", kCutLine, "", "Call stack:", "Address   Frame"},
         FrameOne(),
         FrameTwo()});
    Sections skipped = cutEarly;
    // Index 3 is the cut line, after the empty line, the heading and the column line. Adding a
    // line at the front of cutEarly's stack would make this overwrite the wrong one.
    skipped.stack[3] = "    (IMAGEHLP walk skipped: the loader lock is held by thread 36)";
    Sections cutLate;
    // Here the first walk gets as far as three lines of the first frame before the cut. Taking its
    // frames as the call stack would lose the second frame, so the complete walk that follows has
    // to win.
    const Lines one = FrameOne();
    cutLate.stack = Sections::Join({{"", "Call stack:", "Address   Frame"},
                                    Lines(one.begin(), one.begin() + 3),
                                    {kCutLine, "", "Call stack:", "Address   Frame"},
                                    FrameOne(),
                                    FrameTwo()});
    TempFolder folder("fallback");
    const std::string log =
        folder.Write("a.ZKE", cutEarly.Text() + skipped.Text() + cutLate.Text() + Sections().Text());
    const ZkeRun list = Zke({"list", log});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(CountLines(list.out, "(no frames)"), 0u) << list.out;
    // The second frame's address once per report: four reports, four hits. A report read from its
    // broken walk alone would lack it.
    EXPECT_EQ(CountLines(list.out, "0001:000005C5"), 4u) << list.out;
    // All four reports have the same two frames: one bucket.
    const ZkeRun buckets = Zke({"buckets", log, "--json"});
    EXPECT_EQ(CountLines(buckets.out, "\n"), 1u) << buckets.out;
    EXPECT_EQ(CountLines(buckets.out, "\"count\":4"), 1u) << buckets.out;
}

TEST(ZkeCommands, BucketsGroupBySignature) {
    // Stand for the frames on top of a throw. In each row that uses both, they are the difference
    // that must not count, or they appear alike on both sides so that something else decides.
    const Lines terminate1 = Frame(0x401500, kHost, 0x500), terminate2 = Frame(0x401600, kHost, 0x600);
    struct Pair {
        const char* what;
        std::string a, b;
        bool together;
        const char* frames;
    };
    // Where the frames value is 1, the one counted frame must be the right one: if abort were
    // counted, the pair would split, and if memcpy were counted without its caller, A and B would
    // fall together. In the two rows about frames around the throw, 00401D28 is the frame that
    // matches the throw address: differences before it are ignored, differences after it split the
    // pair.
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
        // Both reports are in one log, so one output line means that they share a bucket and two
        // mean that they do not.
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
    // show changes the mangled type name and nothing else: the rest of the report must come back
    // byte for byte.
    EXPECT_EQ(shown, Replace(report, "C++ exception: St12out_of_range", "C++ exception: std::out_of_range"));
    EXPECT_NE(Zke({"buckets", log}).out.find("  [C++ exception: std::out_of_range]"), std::string::npos);
}
