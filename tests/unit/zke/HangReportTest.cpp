#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ZkeFiles.h"
#include "ZkeReports.h"
#include "base/ReportFormat.h"
#include "cli/TextSink.h"
#include "triage/Buckets.h"

using namespace zkexhand;

// Hang reports: their head read back or refused, and their buckets, a kind apart from crashes'
// and grouped by the hung thread's stack.

namespace {

constexpr char kNtdll[] = "C:\\windows\\system32\\ntdll.dll";
constexpr char kKernelBase[] = "C:\\windows\\system32\\kernelbase.dll";

std::string HangWords(uint32_t thread, uint32_t seconds) {
    char words[96];
    std::snprintf(words, sizeof(words), kHangFormat, thread, seconds);
    return words;
}

// A hang of the thread, waiting in WaitForSingleObject under caller; or, with crash, the crash
// report of the hand-made head over the same stack.
std::string HangText(uint32_t thread, uint32_t seconds, const std::string& caller, const std::string& time,
                     bool crash = false) {
    Sections s;
    s.head[3] = time;
    if (!crash) s.head[4] = kHangSummaryPrefix + HangWords(thread, seconds);
    s.stack =
        Sections::Join({{"", "Call stack:", "Address   Frame"},
                        Frame(0x7BC0C51C, kNtdll, 0xB51C, "", "NtWaitForMultipleObjects"),
                        Frame(0x7B07762E, kKernelBase, 0x7662E, "WaitForSingleObject", "WaitForSingleObject"),
                        Frame(0x4015C8, kHost, 0x5C8, caller),
                        Frame(0x4018B1, kHost, 0x8B1, "main")});
    s.cause = crash ? Lines{} : Lines{"", "Cause:", "    " + HangWords(thread, seconds)};
    return s.Text();
}

Report Read(const std::string& text) {
    Report report;
    std::string error;
    EXPECT_TRUE(ReadReport(text.data(), text.size(), 1, &report, &error)) << error;
    return report;
}

}  // namespace

TEST(HangReport, HeadIsReadOrRefusedAtItsLine) {
    struct HeadCase {
        std::string summary;
        bool read;
        uint32_t thread, seconds;
    };
    const HeadCase cases[] = {
        {kHangSummaryPrefix + HangWords(212, 10), true, 212, 10},
        {kHangSummaryPrefix + HangWords(4294967295u, 4000000000u), true, 4294967295u, 4000000000u},
        {"Hang: thread 212 has not responded for 10s", false, 0, 0},
        {"Hang: thread 0212 has not responded for 10 s", false, 0, 0},
        {"Hang: thread 4294967296 has not responded for 10 s", false, 0, 0},
        {"Hang: thread 212 has not responded for 10 s, ", false, 0, 0},
        {"Hang: the thread stopped", false, 0, 0},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.summary);
        Sections s;
        s.head[4] = c.summary;
        s.cause = {"", "Cause:", "    " + HangWords(212, 10)};
        const std::string text = s.Text();
        Report report;
        std::string error;
        size_t errorLine = 0;
        ASSERT_EQ(ReadReport(text.data(), text.size(), 1, &report, &error, &errorLine), c.read) << error;
        if (!c.read) {
            EXPECT_EQ(errorLine, 5u);
            continue;
        }
        EXPECT_EQ(report.kind, ReportKind::Hang);
        EXPECT_FALSE(report.hasSummary);
        EXPECT_EQ(report.hungThread, c.thread);
        EXPECT_EQ(report.hangSeconds, c.seconds);
        EXPECT_EQ(report.parsed.cause, HangWords(212, 10));
    }
    // The hand-made crash stays a crash.
    EXPECT_EQ(Read(Sections().Text()).kind, ReportKind::Crash);
}

TEST(HangReport, BucketsGroupHangsByTheHungThreadsStackApartFromCrashes) {
    struct Entry {
        std::string text;
        size_t bucket;  // index into the expected buckets
    };
    const std::vector<Entry> entries = {
        {HangText(212, 10, "LoadSettings", "1/3/2027 19:56:19:959"), 0},
        {HangText(344, 31, "LoadSettings", "1/4/2027  8:01:02:003"), 0},
        {HangText(212, 10, "LoadSettings", "1/3/2027 20:00:00:000", true), 1},
        {HangText(212, 10, "SaveSettings", "1/3/2027 21:00:00:000"), 2},
    };
    struct Expected {
        bool hang;
        size_t count;
        std::string title;
    };
    const Expected expected[] = {
        {true, 2, "hang in kernelbase.dll!WaitForSingleObject under Host.exe!LoadSettings"},
        {false, 1, ""},
        {true, 1, "hang in kernelbase.dll!WaitForSingleObject under Host.exe!SaveSettings"},
    };
    Buckets buckets(3);
    std::vector<std::string> keys(std::size(expected));
    for (size_t i = 0; i < entries.size(); ++i) {
        const Report report = Read(entries[i].text);
        buckets.Add("a.ZKE", i + 1, report);
        const std::string key = SignatureKey(report, 3);
        std::string& held = keys[entries[i].bucket];
        if (held.empty()) held = key;
        EXPECT_EQ(key, held) << "report " << i + 1;
    }
    const std::vector<const Buckets::Group*> groups = buckets.Sorted();
    ASSERT_EQ(groups.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const Buckets::Group& g = *groups[i];
        EXPECT_EQ(g.hang, expected[i].hang);
        EXPECT_EQ(g.count, expected[i].count);
        if (expected[i].hang) {
            EXPECT_EQ(g.title, expected[i].title);
        }
        // The wait stub joins the wait: the first frame is WaitForSingleObject.
        ASSERT_FALSE(g.parts.empty());
        EXPECT_EQ(g.parts[0].function, "WaitForSingleObject");
        EXPECT_EQ(g.parts[0].joined, std::vector<std::string>{"NtWaitForMultipleObjects"});
    }
    // Each line of the output, in the order of the groups, says its kind.
    std::vector<std::string> json, text;
    buckets.Write(true, false, [&](std::string_view line) { json.emplace_back(line); });
    buckets.Write(false, false, [&](std::string_view line) { text.emplace_back(line); });
    ASSERT_EQ(json.size(), std::size(expected));
    ASSERT_EQ(text.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(json[i].find(expected[i].hang ? "\"kind\":\"hang\"" : "\"kind\":\"crash\""),
                  std::string::npos);
        EXPECT_EQ(text[i].find("  hang  frames ") != std::string::npos, expected[i].hang) << text[i];
    }
}

TEST(HangReport, ZkeListAndShowGiveTheKind) {
    TempFolder folder("hangs");
    const std::string log =
        folder.Write("h.ZKE", HangText(212, 10, "LoadSettings", "1/3/2027 19:56:19:959") + Sections().Text());
    const ZkeRun json = Zke({"list", "--json", log});
    ASSERT_EQ(json.status, 0) << json.err;
    const size_t lineEnd = json.out.find('\n');
    const std::string hang = json.out.substr(0, lineEnd), crash = json.out.substr(lineEnd + 1);
    EXPECT_NE(hang.find("\"kind\":\"hang\",\"hung_thread\":212,\"hang_seconds\":10"), std::string::npos)
        << hang;
    EXPECT_EQ(hang.find("\"code\""), std::string::npos) << "a hang has no exception code";
    EXPECT_NE(crash.find("\"kind\":\"crash\",\"code\":\"C0000005\""), std::string::npos) << crash;
    EXPECT_EQ(crash.find("hung_thread"), std::string::npos);
    const ZkeRun shown = Zke({"show", log, "1", "--json"});
    EXPECT_EQ(shown.out, hang + "\n");
    const ZkeRun text = Zke({"list", log});
    EXPECT_NE(text.out.substr(0, text.out.find('\n'))
                  .find("  hang of thread 212 for 10 s  [" + HangWords(212, 10) + "]"),
              std::string::npos)
        << text.out;
}

TEST(HangReport, ZkeHtmlShowsAHangBucketAsAHang) {
    TempFolder folder("hang-html");
    const std::string log = folder.Write("h.ZKE", HangText(212, 10, "LoadSettings", "1/3/2027 19:56:19:959"));
    const ZkeRun page = Zke({"html", log, "-o", "-"});
    ASSERT_EQ(page.status, 0) << page.err;
    EXPECT_NE(page.out.find("<div class=\"cause\">hang in kernelbase.dll!WaitForSingleObject under "
                            "Host.exe!LoadSettings</div><code>hang</code>"),
              std::string::npos)
        << page.out.substr(page.out.find("<tbody>"), 600);
}
