/*
 * Feeds a running server process the session runs of an invented fleet over HTTP and checks that
 * its figures match a count made here from the same runs. RunsOf depends on nothing but the
 * installation number, so Batch can build an identical body again, Count can derive the expected
 * figures, and a resend must be answered as known. CheckFleet takes one database through first
 * send, resend, reports, restart, filters, refused input and extra versions; the order matters,
 * because each step relies on what the database holds by then. It runs once on SQLite and once on
 * PostgreSQL, and a second test covers the request budget.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CollectProcess.h"
#include "CollectReports.h"
#include "PostgresCluster.h"
#include "triage/Gzip.h"
#include "triage/Sha256.h"

using namespace zkexhand;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int64_t kDecember = 1796083200;  // 2026-12-01T00:00:00Z
constexpr int kInstallations = 40;

// Four groups of eight lower-case hex digits make the 32 characters; installation 1 gives
// 5eed000100001eef0000000100abcdef. The number i is in the first and third group, so no two
// installations share an id.
std::string InstallationId(int i) {
    char id[40];
    std::snprintf(id, sizeof(id), "%08x%08x%08x%08x", 0x5eed0000 + i, i * 7919, i, 0xabcdef);
    return id;
}

// The fleet: installations 0 to 23 run 1.0.0.0 three times, 16 to 39 run 1.1.0.0 once to three
// times (16 to 23 both); installation i starts its runs in its own hour of December 1.
struct Run {
    std::string version, outcome;
    bool hung;
    int64_t started;
};
// Outcomes follow from i and k alone, so repeated calls agree. Crashed is tested before abnormal:
// i = 0, k = 0 meets both conditions and is crashed, while i = 3, k = 1 gives 10 % 10 == 0 and is
// abnormal. The hung flag is independent of the outcome, so an ended run can be hung too, as i =
// 7, k = 0 is.
std::vector<Run> RunsOf(int i) {
    std::vector<Run> runs;
    for (int k = 0; k < 3 && i < 24; ++k) {
        const std::string outcome = (i + k) % 9 == 0        ? "crashed"
                                    : (i * 3 + k) % 10 == 0 ? "abnormal"
                                                            : "ended";
        // The hours count on from midnight of December 1, so installations 24 and up start on
        // December 2. The date filters in CheckFleet depend on that spread.
        runs.push_back({"1.0.0.0", outcome, (i + 2 * k) % 7 == 0, kDecember + i * 3600 + k * 60});
    }
    // Over installations 16 to 39 the counts 1, 2 and 3 come up eight times each, which gives the
    // 48 runs CheckFleet asserts.
    for (int k = 0; k < i % 3 + 1 && i >= 16; ++k) {
        const std::string outcome = (i + k) % 13 == 0       ? "crashed"
                                    : (i * 3 + k) % 10 == 0 ? "abnormal"
                                                            : "ended";
        runs.push_back({"1.1.0.0", outcome, (i + 2 * k) % 7 == 0, kDecember + i * 3600 + 600 + k * 60});
    }
    return runs;
}

std::string Batch(int i) {
    json sessions = json::array();
    int k = 0;
    for (const Run& run : RunsOf(i)) {
        char id[24];
        // Here k runs on across both versions and reaches 5 at most, below the factor 16, so the
        // ids of one installation differ. They hold no random part: the server can recognise a
        // resent run by its id.
        std::snprintf(id, sizeof(id), "%016llx", static_cast<unsigned long long>(run.started) * 16 + k++);
        // An abnormal run has no known end and is sent with ended 0; the others last 30 seconds.
        sessions.push_back({{"id", id},
                            {"module", "APP.EXE"},
                            {"version", run.version},
                            {"started", run.started},
                            {"ended", run.outcome == "abnormal" ? 0 : run.started + 30},
                            {"outcome", run.outcome},
                            {"hung", run.hung}});
    }
    return json{{"sessions", sessions}}.dump();
}

// What the fleet's runs were, counted here from the runs themselves.
struct Expected {
    int64_t sessions = 0, crashed = 0, abnormal = 0, hung = 0;
    std::map<std::string, bool> installations;  // id: had a crashed or abnormal run
};
// Both bounds are inclusive. A version gets an entry only once a run of it passes the filter, so
// the session and installation counts that ExpectRates divides by are never zero.
std::map<std::string, Expected> Count(int64_t since, int64_t until) {
    std::map<std::string, Expected> versions;
    for (int i = 0; i < kInstallations; ++i) {
        for (const Run& run : RunsOf(i)) {
            if (run.started < since || run.started > until) continue;
            Expected& e = versions[run.version];
            ++e.sessions;
            e.crashed += run.outcome == "crashed";
            e.abnormal += run.outcome == "abnormal";
            e.hung += run.hung;
            // The subscript inserts false for a new installation, so one with nothing but ended
            // runs is still counted; a single bad run turns it true and later good runs leave it
            // so.
            e.installations[InstallationId(i)] |= run.outcome != "ended";
        }
    }
    return versions;
}

// A failed ASSERT leaves only this function, and the caller carries on with its next check.
void ExpectRates(const json& answer, const std::map<std::string, Expected>& expected) {
    ASSERT_TRUE(answer.is_object()) << answer;
    std::vector<std::string> versions;
    for (const json& row : answer["versions"]) {
        const std::string version = row["version"];
        SCOPED_TRACE(version);
        versions.push_back(version);
        EXPECT_FALSE(row.contains("module")) << "one main module";
        const auto found = expected.find(version);
        // Fatal, because the next line dereferences the iterator.
        ASSERT_NE(found, expected.end());
        const Expected& e = found->second;
        EXPECT_EQ(row["sessions"], e.sessions);
        EXPECT_EQ(row["crashed"], e.crashed);
        EXPECT_EQ(row["abnormal"], e.abnormal);
        EXPECT_EQ(row["hung"], e.hung);
        // Crashed and abnormal runs both count against the rate; hung ones do not.
        EXPECT_DOUBLE_EQ(row["crash_free_sessions"].get<double>(),
                         static_cast<double>(e.sessions - e.crashed - e.abnormal) / e.sessions);
        int64_t clean = 0;
        for (const auto& installation : e.installations) clean += !installation.second;
        EXPECT_EQ(row["installations"], static_cast<int64_t>(e.installations.size()));
        EXPECT_DOUBLE_EQ(row["crash_free_installations"].get<double>(),
                         static_cast<double>(clean) / static_cast<double>(e.installations.size()));
    }
    std::vector<std::string> wanted;
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) wanted.push_back(it->first);
    EXPECT_EQ(versions, wanted) << "the newest version first";
}

struct Answer {
    int status = 0;
    json body;
};

Answer Post(const ServeProcess& server, const std::string& path, const std::string& body, bool gzip = false) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(30, 0);
    httplib::Headers headers;
    if (gzip) headers.emplace("Content-Encoding", "gzip");
    const httplib::Result result =
        client.Post(path.c_str(), headers, gzip ? GzipBytes(body) : body, "application/json");
    // No answer at all gives status 0, which none of the expected codes equals, so a lost
    // connection fails the caller's check.
    if (!result) return {};
    // Parsing without exceptions turns an answer that is not JSON into a discarded value, so the
    // status can still be checked.
    return {result->status, json::parse(result->body, nullptr, false)};
}

// A null value means no answer, and a status other than 200 comes back as an object holding just
// that status. The raw text is handed out whatever the status, which is how the HTML page is read.
json Get(const ServeProcess& server, const std::string& path, std::string* text = nullptr) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(30, 0);
    const httplib::Result result = client.Get(path.c_str());
    if (!result) return json();
    if (text != nullptr) *text = result->body;
    return result->status == 200 ? json::parse(result->body, nullptr, false)
                                 : json{{"status", result->status}};
}

// Every installation sends its runs; each is kept once, whichever way it comes again.
void SendFleet(const ServeProcess& server, bool first) {
    for (int i = 0; i < kInstallations; ++i) {
        const std::string body = Batch(i);
        // Every third installation sends gzip, so both encodings go through the same checks.
        const Answer answer =
            Post(server, "/api/sessions?installation=" + InstallationId(i), body, i % 3 == 0);
        ASSERT_EQ(answer.status, 200) << answer.body;
        const int64_t runs = static_cast<int64_t>(RunsOf(i).size());
        EXPECT_EQ(answer.body["stored"], first ? runs : 0);
        EXPECT_EQ(answer.body["known"], first ? 0 : runs);
        EXPECT_EQ(answer.body["received_sha256"], Sha256Hex(body)) << "of the body as decoded";
    }
}

void CheckFleet(const std::string& db) {
    // All requests come from the loopback address, so the rate per address is set far above what
    // the test sends.
    const std::vector<std::string> args = {"--db", db, "--rate-per-address", "100000"};
    const std::map<std::string, Expected> all = Count(INT64_MIN, INT64_MAX);
    ASSERT_EQ(all.at("1.0.0.0").sessions, 72);
    ASSERT_EQ(all.at("1.1.0.0").sessions, 48);
    for (const auto& version : all) {
        // Guards the test data: with no crashed, abnormal or hung runs in a version, the rate
        // checks could pass without proving anything.
        ASSERT_GT(version.second.crashed, 0);
        ASSERT_GT(version.second.abnormal, 0);
        ASSERT_GT(version.second.hung, 0);
    }
    {
        // The inner block ends this server before another one opens the same database.
        ServeProcess server(args);
        ASSERT_GT(server.port(), 0) << server.err();
        SendFleet(server, true);
        ExpectRates(Get(server, "/api/versions"), all);
        SendFleet(server, false);
        ExpectRates(Get(server, "/api/versions"), all);

        // Reports from six installations, one twice; one with no id and one with a malformed id
        // count no installation.
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(Post(server, "/api/reports?installation=" + InstallationId(i), CollectReport(i, i % 2))
                          .status,
                      201);
        }
        EXPECT_EQ(Post(server, "/api/reports?installation=" + InstallationId(0), CollectReport(20, 0)).status,
                  201);
        EXPECT_EQ(Post(server, "/api/reports", CollectReport(21, 0)).status, 201);
        // 32 capital letters have the right length, but are not the lower-case hex of
        // InstallationId; the report is still taken.
        EXPECT_EQ(
            Post(server, "/api/reports?installation=" + std::string(32, 'A'), CollectReport(22, 0)).status,
            201);
        const json buckets = Get(server, "/api/buckets");
        ASSERT_EQ(buckets["buckets"].size(), 2u) << buckets;
        // Bucket 0 has reports 0, 2 and 4 plus the three extra ones, 6 in all, but only
        // installations 0, 2 and 4, since the repeat from installation 0 adds none.
        EXPECT_EQ(buckets["buckets"][0]["count"], 6);
        EXPECT_EQ(buckets["buckets"][0]["installations"], 3);
        EXPECT_EQ(buckets["buckets"][1]["count"], 3);
        EXPECT_EQ(buckets["buckets"][1]["installations"], 3);
        EXPECT_EQ(Get(server, "/api/buckets?until=2026-12-01T00:00:02")["buckets"][0]["installations"], 2)
            << "under the filter";

        // The dashboard's front page: the versions table and each bucket's installations.
        std::string page;
        Get(server, "/", &page);
        EXPECT_NE(page.find("<table id=\"versions\">"), std::string::npos) << page;
        EXPECT_NE(page.find("<td>1.1.0.0</td><td class=\"n\">48</td>"), std::string::npos) << page;
        EXPECT_NE(page.find("<td>1.0.0.0</td><td class=\"n\">72</td>"), std::string::npos);
        EXPECT_NE(page.find("6<br><span class=\"installations\" title=\"installations\">3</span>"),
                  std::string::npos);
        EXPECT_EQ(server.Stop(), 0);
    }
    // A restart: what was kept is known, nothing counted twice.
    ServeProcess server(args);
    ASSERT_GT(server.port(), 0) << server.err();
    SendFleet(server, false);
    ExpectRates(Get(server, "/api/versions"), all);
    // The filter is on the runs' start, in UTC, and includes all of until's prefix.
    ExpectRates(Get(server, "/api/versions?until=2026-12-01T09"),
                Count(INT64_MIN, kDecember + 10 * 3600 - 1));
    ExpectRates(Get(server, "/api/versions?since=2026-12-01T20:00&until=2026-12-02"),
                Count(kDecember + 20 * 3600, kDecember + 2 * 86400 - 1));
    ExpectRates(Get(server, "/api/versions?since=2026-12-03"), {});
    EXPECT_EQ(Get(server, "/api/versions?since=noon")["status"], 400);

    // Bad input: 400 (413 over the size), and nothing of the batch kept.
    const std::string id = InstallationId(0);
    const std::string good = R"({"id": "00000000000000ff00", "module": "APP.EXE", "version": "1.1.0.0",)"
                             R"( "started": 1796083200, "ended": 0, "outcome": "crashed", "hung": false})";
    std::string tooMany = R"({"sessions": [)";
    // The 1001 sessions are valid and have distinct ids. At about 140 bytes each they stay well
    // under 1 MiB, so it is their number that is refused, with 400 and not 413.
    for (int i = 0; i < 1001; ++i) {
        char session[200];
        std::snprintf(session, sizeof(session),
                      R"(%s{"id": "%016x", "module": "APP.EXE", "version": "1.1.0.0", "started": 1796083200,)"
                      R"( "ended": 0, "outcome": "ended", "hung": false})",
                      i ? "," : "", 0x1000 + i);
        tooMany += session;
    }
    tooMany += "]}";
    // One reason for refusal a row: no JSON, a session with a numeric id and no other fields, too
    // many sessions, a 65-character id, a start beyond any 64-bit integer, no installation, and
    // one of 31 characters. The last body is valid JSON, as trailing spaces are allowed, and fails
    // on size alone.
    const struct {
        std::string query, body;
        int status;
    } bad[] = {
        {"?installation=" + id, "sessions", 400},
        {"?installation=" + id, R"({"sessions": [)" + good + R"(, {"id": 5}]})", 400},
        {"?installation=" + id, tooMany, 400},
        {"?installation=" + id,
         R"({"sessions": [)" + good + R"(, {"id": ")" + std::string(65, 'a') +
             R"(", "module": "APP.EXE", "version": "1.1.0.0", "started": 1, "ended": 0, "outcome": "ended",)"
             R"( "hung": false}]})",
         400},
        {"?installation=" + id,
         R"({"sessions": [)" + good +
             R"(, {"id": "00000000000000ff01", "module": "APP.EXE", "version": "1.1.0.0", "started": 1e300,)"
             R"( "ended": 0, "outcome": "ended", "hung": false}]})",
         400},
        {"", R"({"sessions": [)" + good + "]}", 400},
        {"?installation=" + id.substr(1), R"({"sessions": [)" + good + "]}", 400},
        {"?installation=" + id, R"({"sessions": [)" + good + "]}" + std::string(1u << 20, ' '), 413},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.query + " " + c.body.substr(0, 120));
        const Answer answer = Post(server, "/api/sessions" + c.query, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
    }
    ExpectRates(Get(server, "/api/versions"), all);

    // A second main module: each row names its own.
    const Answer other =
        Post(server, "/api/sessions?installation=" + id,
             R"({"sessions": [{"id": "00000000000000ee00", "module": "TOOL.EXE", "version": "1.0.0.0",)"
             R"( "started": 1796083200, "ended": 1796083201, "outcome": "ended", "hung": false}]})");
    EXPECT_EQ(other.status, 200) << other.body;
    const json versions = Get(server, "/api/versions");
    ASSERT_EQ(versions["versions"].size(), 3u) << versions;
    EXPECT_EQ(versions["versions"][2]["module"], "TOOL.EXE");
    EXPECT_EQ(versions["versions"][2]["sessions"], 1);
    EXPECT_EQ(versions["versions"][0]["module"], "APP.EXE");

    // More versions than the front page shows: the newest of them, and where the rest are.
    json many = json::array();
    for (int v = 0; v < 25; ++v) {
        char sessionId[24];
        // The suffixes run from d0 to e8, so the 25 ids are distinct and new to this installation.
        std::snprintf(sessionId, sizeof(sessionId), "00000000000000%02x", 0xd0 + v);
        many.push_back({{"id", sessionId},
                        {"module", "TOOL.EXE"},
                        {"version", "9.0.0." + std::to_string(v)},
                        {"started", kDecember},
                        {"ended", kDecember + 1},
                        {"outcome", "ended"},
                        {"hung", false}});
    }
    EXPECT_EQ(Post(server, "/api/sessions?installation=" + id, json{{"sessions", many}}.dump()).status, 200);
    // The three rows from before plus 25 new ones.
    EXPECT_EQ(Get(server, "/api/versions")["versions"].size(), 28u);
    std::string page;
    Get(server, "/", &page);
    EXPECT_NE(page.find("<td>TOOL.EXE</td><td>9.0.0.24</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<td>9.0.0.5</td>"), std::string::npos);
    EXPECT_EQ(page.find("<td>9.0.0.4</td>"), std::string::npos);
    EXPECT_EQ(page.find("<td>1.1.0.0</td>"), std::string::npos);
    EXPECT_NE(page.find("The newest 20 of 28 versions"), std::string::npos);
    EXPECT_EQ(server.Stop(), 0);
}

TEST(SessionsE2e, AFleetsRunsGiveExactRatesOnceWhateverIsSentAgain) {
    const fs::path dir = TestScratch();
    {
        SCOPED_TRACE("SQLite");
        CheckFleet("sqlite:" + (dir / "sessions.db").string());
    }
    SCOPED_TRACE("PostgreSQL");
    PostgresCluster cluster;
    std::string error;
    // The folder's name is short because the path of the database's socket must fit in 107 bytes.
    ASSERT_TRUE(cluster.Start(fs::path(ZKE_COLLECT_SCRATCH) / "pgsessions", &error)) << error;
    ASSERT_TRUE(cluster.CreateDatabase("sessions", &error)) << error;
    CheckFleet(cluster.Uri("sessions"));
    // CheckFleet's servers are gone by now, so none is still using the database when it stops.
    cluster.Stop();
}

// Sessions take tokens of the address's rate as reports do: one budget for both.
TEST(SessionsE2e, SessionsAndReportsShareTheAddressRate) {
    const fs::path dir = TestScratch();
    ServeProcess server({"--db", "sqlite:" + (dir / "rate.db").string(), "--rate-per-address", "2"});
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string path = "/api/sessions?installation=" + InstallationId(1);
    // This batch carries three runs but takes one token, as a request does whatever it holds;
    // otherwise the report after it would find the budget of 2 used up.
    EXPECT_EQ(Post(server, path, Batch(1)).status, 200);
    EXPECT_EQ(Post(server, "/api/reports", CollectReport(1)).status, 201);
    // Resending known runs is not free either: the third request is refused before its content
    // matters.
    EXPECT_EQ(Post(server, path, Batch(1)).status, 429);
}

}  // namespace
