#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "CollectProcess.h"
#include "CollectReports.h"
#include "PostgresCluster.h"
#include "RawConnection.h"
#include "triage/Gzip.h"
#include "triage/Sha256.h"

using namespace zkexhand;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A log of count reports in buckets buckets, oldest first.
std::string WriteLog(const fs::path& path, int count, int buckets, int first = 0) {
    std::ofstream file(path, std::ios::binary);
    // The bucket comes from i and not from the report's number, so first changes which reports
    // these are but not how they spread: 3 reports in 1 bucket from 100 are numbers 100 to 102,
    // all in bucket 0. All the buckets appear only when count is at least buckets, and buckets
    // must not be 0.
    for (int i = 0; i < count; ++i) file << CollectReport(first + i, i % buckets);
    return path.string();
}

class CollectE2e : public testing::Test {
  public:
    static json Get(const ServeProcess& server, const std::string& path, int* status = nullptr) {
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(30, 0);
        const httplib::Result result = client.Get(path.c_str());
        if (status != nullptr) *status = result ? result->status : 0;
        if (!result || result->status != 200) return json();
        return json::parse(result->body, nullptr, false);
    }
    static int64_t TotalReports(const ServeProcess& server) {
        const json buckets = Get(server, "/api/buckets");
        return buckets.is_object() ? buckets.value("total_reports", int64_t(-1)) : -1;
    }

  protected:
    void SetUp() override {
        dir_ = TestScratch();
        db_ = "sqlite:" + (dir_ / "collect.db").string();
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    ZkeRun Zke(const std::vector<std::string>& args) const { return RunZkeProgram(args, dir_.string()); }
    // Every stored report's id, once per time it is listed in its bucket.
    static std::multiset<std::string> StoredIds(const ServeProcess& server) {
        std::multiset<std::string> ids;
        const json buckets = Get(server, "/api/buckets");
        for (const json& bucket : buckets["buckets"]) {
            const json reports = Get(server, "/api/buckets/" + bucket["id"].get<std::string>());
            for (const json& report : reports["reports"]) ids.insert(report["id"].get<std::string>());
        }
        return ids;
    }
    static bool Healthy(const ServeProcess& server) {
        httplib::Client client("127.0.0.1", server.port());
        client.set_connection_timeout(10, 0);
        client.set_read_timeout(10, 0);
        const httplib::Result result = client.Get("/healthz");
        return result && result->status == 200 && result->body == "ok\n";
    }

    fs::path dir_;
    std::string db_;
};

// Rates high enough for a test's hundreds of reports from one address.
const std::vector<std::string> kOpenRates = {"--rate-per-address", "100000", "--rate-per-bucket", "100000"};

// Takes the first list by value and appends to that copy, so the shared constant can be the second
// operand of any number of calls.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(CollectE2e, ALogSentTwiceAndFromTwoCopiesIsStoredOnce) {
    ServeProcess server(With({"--db", db_}, kOpenRates));
    ASSERT_GT(server.port(), 0) << server.err();
    // 300 reports over 7 buckets fill all seven. The sends below set a daily bound of 1000, so
    // that the bound does not hold back some of the 300.
    const std::string log = WriteLog(Path("A.ZKE"), 300, 7);
    const ZkeRun first = Zke({"send", log, "--to", server.url(), "--max-per-day", "1000"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(TotalReports(server), 300);
    EXPECT_EQ(Get(server, "/api/buckets")["buckets"].size(), 7u);
    // The first run recorded its reports as sent in the state beside the log, so this one has
    // nothing to send. The empty error text checks that it does not complain either.
    const ZkeRun again = Zke({"send", log, "--to", server.url(), "--max-per-day", "1000"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    // A copy of the log has no state: every report goes again, and the server keeps each once.
    fs::copy_file(log, Path("Copy.ZKE"));
    const ZkeRun copy = Zke({"send", Path("Copy.ZKE"), "--to", server.url(), "--max-per-day", "1000"});
    EXPECT_EQ(copy.status, 0) << copy.err;
    const std::multiset<std::string> ids = StoredIds(server);
    // The two sizes are needed together: 299 different reports with one of them listed twice would
    // still give 300 here, but 299 in the set below.
    EXPECT_EQ(ids.size(), 300u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 300u);
    EXPECT_EQ(TotalReports(server), 300);
    // The text comes back scrubbed: the user name and the arguments are gone.
    httplib::Client client("127.0.0.1", server.port());
    const httplib::Result text = client.Get(("/api/reports/" + *ids.begin()).c_str());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->status, 200);
    EXPECT_NE(text->body.find("Command line: \"C:\\Users\\USER\\app\\Host.exe\"\r\n"), std::string::npos);
    EXPECT_EQ(text->body.find("hunter2"), std::string::npos);
    EXPECT_EQ(server.Stop(), 0);
}

// One crash sent cut, then whole, then cut again: the answers name what the server holds, the
// hash of the bytes as sent and whether the copy held is cut; the server holds one report of
// it, the whole one, in one bucket; a crash that never comes whole stays, marked cut.
void CheckCutAndWholeCopies(const std::string& db) {
    ServeProcess server(With({"--db", db}, kOpenRates));
    ASSERT_GT(server.port(), 0) << server.err();
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(30, 0);
    const auto post = [&](const std::string& body, int status, const std::string& id, bool cut) {
        const httplib::Result result = client.Post("/api/reports", body, "text/plain");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, status) << result->body;
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
        const json answer = json::parse(result->body, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << result->body;
        EXPECT_EQ(answer.value("received_sha256", ""), Sha256Hex(body));
        EXPECT_EQ(answer.value("new", !(status == 201)), status == 201);
        EXPECT_EQ(answer.value("cut", !cut), cut);
        if (!id.empty()) {
            EXPECT_EQ(answer.value("id", ""), id);
        }
    };
    const std::string whole = CollectReport(7), early = CutCopy(whole, 15),
                      alone = CutCopy(CollectReport(8), 40);
    post(early, 201, "", true);
    post(alone, 201, "", true);
    post(whole, 201, "", false);
    const json buckets = CollectE2e::Get(server, "/api/buckets");
    EXPECT_EQ(buckets.value("total_reports", int64_t(-1)), 2);
    std::string wholeId, aloneId;
    for (const json& bucket : buckets["buckets"]) {
        EXPECT_EQ(bucket.value("count", int64_t(-1)), 1);
        const json reports = CollectE2e::Get(server, "/api/buckets/" + bucket["id"].get<std::string>());
        ASSERT_EQ(reports["reports"].size(), 1u);
        (reports["reports"][0].value("cut", false) ? aloneId : wholeId) =
            reports["reports"][0].value("id", "");
    }
    ASSERT_FALSE(wholeId.empty());
    ASSERT_FALSE(aloneId.empty());
    post(early, 200, wholeId, false);
    post(CutCopy(whole, 90), 200, wholeId, false);
    post(whole, 200, wholeId, false);
    EXPECT_EQ(CollectE2e::TotalReports(server), 2);
    // The report's text says it is cut; the dashboard marks it in its bucket and on its page.
    for (const auto& [id, cut] : {std::pair{wholeId, "no"}, std::pair{aloneId, "yes"}}) {
        const httplib::Result text = client.Get(("/api/reports/" + id).c_str());
        ASSERT_TRUE(text);
        EXPECT_EQ(text->status, 200);
        EXPECT_EQ(text->get_header_value("X-Report-Cut"), cut);
        const httplib::Result page = client.Get(("/reports/" + id).c_str());
        ASSERT_TRUE(page);
        EXPECT_EQ(page->body.find("class=\"cut\"") != std::string::npos, std::string(cut) == "yes");
    }
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(CollectE2e, ACrashIsStoredOnceWhetherItsCopiesComeCutOrWhole) {
    {
        SCOPED_TRACE("SQLite");
        CheckCutAndWholeCopies(db_);
    }
    SCOPED_TRACE("PostgreSQL");
    PostgresCluster cluster;
    std::string error;
    ASSERT_TRUE(cluster.Start(fs::path(ZKE_COLLECT_SCRATCH) / "pgcut", &error)) << error;
    ASSERT_TRUE(cluster.CreateDatabase("cut", &error)) << error;
    CheckCutAndWholeCopies(cluster.Uri("cut"));
    cluster.Stop();
}

TEST_F(CollectE2e, NoServerLeavesEverythingPendingForTheNextRun) {
    const std::string log = WriteLog(Path("A.ZKE"), 4, 1);
    // Started only to get a port that is free again once the server has stopped, so the send below
    // meets a refused connection on a real address.
    ServeProcess gone(With({"--db", db_}, kOpenRates));
    ASSERT_GT(gone.port(), 0) << gone.err();
    const std::string url = gone.url();
    EXPECT_EQ(gone.Stop(), 0);
    const ZkeRun refused = Zke({"send", log, "--to", url});
    // Status 3 says that reports are still pending, as distinct from the 2 of a file that cannot
    // be opened.
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("A.ZKE#4: "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("4 reports stay pending"), std::string::npos) << refused.err;
    // A failed attempt must not leave a sent line: the next run would skip that report and it
    // would be lost.
    EXPECT_EQ(ReadAll(log + ".sent").find("sent "), std::string::npos);
    ServeProcess server(With({"--db", db_}, kOpenRates));
    ASSERT_GT(server.port(), 0) << server.err();
    EXPECT_EQ(Zke({"send", log, "--to", server.url()}).status, 0);
    EXPECT_EQ(TotalReports(server), 4);
}

TEST_F(CollectE2e, MaxPerDaySendsTheNewestAndDryRunSendsNothing) {
    ServeProcess server(With({"--db", db_}, kOpenRates));
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string log = WriteLog(Path("A.ZKE"), 30, 3);
    const ZkeRun dry = Zke({"send", log, "--to", server.url(), "--max-per-day", "4", "--dry-run"});
    // A dry run gives the status that goes with reports left over: 4 of 30 fit under the bound.
    EXPECT_EQ(dry.status, 3);
    EXPECT_EQ(std::count(dry.out.begin(), dry.out.end(), '\n'), 4);
    // rfind from position 0 tests for a prefix. The first line must be #30, the last report in the
    // log, because the newest go first. Its number is 29, as numbers start at 0, hence second 29
    // in its time.
    EXPECT_EQ(dry.out.rfind(log + "#30  2026-12-01T00:00:29.029  ", 0), 0u) << dry.out;
    EXPECT_EQ(TotalReports(server), 0);
    const ZkeRun some = Zke({"send", log, "--to", server.url(), "--max-per-day", "10"});
    EXPECT_EQ(some.status, 3) << some.err;
    EXPECT_EQ(TotalReports(server), 10);
    // Today's ten are counted in the state: the next run sends none, a higher bound the rest.
    EXPECT_EQ(Zke({"send", log, "--to", server.url(), "--max-per-day", "10"}).status, 3);
    EXPECT_EQ(TotalReports(server), 10);
    // The ten newest of 30 are numbers 20 to 29, with times from second 20 on, so no bucket may
    // begin earlier. Times in this form sort as text in the order of time, which is why a string
    // comparison is enough.
    const json buckets = Get(server, "/api/buckets");
    for (const json& bucket : buckets["buckets"])
        EXPECT_GE(bucket["first_local"].get<std::string>(), "2026-12-01T00:00:20");
    // Ten of today's hundred are used, which leaves room for the other 20, so nothing stays
    // pending and the status is 0.
    EXPECT_EQ(Zke({"send", log, "--to", server.url(), "--max-per-day", "100"}).status, 0);
    EXPECT_EQ(TotalReports(server), 30);
}

TEST_F(CollectE2e, RefusedReportsAreNotSentAgainAndRateLimitsLeaveThemPending) {
    {
        // A server that takes nothing this large refuses for good.
        ServeProcess server(With({"--db", db_, "--max-size", "1000"}, kOpenRates));
        ASSERT_GT(server.port(), 0) << server.err();
        const std::string log = WriteLog(Path("Big.ZKE"), 2, 1);
        const ZkeRun refused = Zke({"send", log, "--to", server.url()});
        EXPECT_EQ(refused.status, 0) << refused.err;
        EXPECT_NE(refused.err.find("refused (HTTP 413"), std::string::npos) << refused.err;
        const ZkeRun again = Zke({"send", log, "--to", server.url()});
        EXPECT_EQ(again.err, "");
    }
    ServeProcess server({"--db", db_, "--rate-per-bucket", "2"});
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string log = WriteLog(Path("A.ZKE"), 5, 1);
    const ZkeRun limited = Zke({"send", log, "--to", server.url()});
    EXPECT_EQ(limited.status, 3) << limited.err;
    EXPECT_NE(limited.err.find(": HTTP 429 ("), std::string::npos) << limited.err;
    EXPECT_NE(limited.err.find("; it stays pending (again in "), std::string::npos) << limited.err;
    EXPECT_EQ(TotalReports(server), 2);
    EXPECT_NE(ReadAll(log + ".sent").find("retry-after "), std::string::npos);
    // The wait is kept: the next run does not ask before it is over.
    const ZkeRun waiting = Zke({"send", log, "--to", server.url()});
    EXPECT_EQ(waiting.status, 3);
    EXPECT_EQ(waiting.err, "zke send: 3 reports stay pending\n");
}

TEST_F(CollectE2e, AServerKilledInTheMiddleOfASendLosesNothingAndStoresNothingTwice) {
    const std::string log = WriteLog(Path("A.ZKE"), 300, 5);
    {
        ServeProcess server(With({"--db", db_}, kOpenRates));
        ASSERT_GT(server.port(), 0) << server.err();
        // The sender runs in the background here, so its error text goes to a file that can be
        // read after it ends. The test's own descriptor is closed once the child has been started
        // with it.
        const int err = open(Path("send.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const pid_t send = SpawnZke({"send", log, "--to", server.url(), "--max-per-day", "1000"}, err, -1);
        close(err);
        int64_t stored = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Waits until the send is well under way but far from done. An answer of -1 counts as not
        // yet, and the deadline only ends a run in which the count never gets there.
        while ((stored = TotalReports(server)) < 60 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server.Kill();
        // The sender outlives its server: it has to end by itself and report what is pending, not
        // hang or call the rest sent.
        EXPECT_EQ(WaitStatus(send), 3) << ReadAll(Path("send.err"));
        EXPECT_GE(stored, 60);
        // The count is the last one seen before the kill. Together with the check above it shows
        // that the kill fell inside the send; otherwise the rest of the test would prove nothing.
        EXPECT_LT(stored, 300) << "the send ended before the server was killed";
    }
    ServeProcess server(With({"--db", db_}, kOpenRates));
    ASSERT_GT(server.port(), 0) << server.err();
    // The server may have stored a report and died before its answer arrived. The sender still
    // holds that report as pending and sends it again, and the store has to recognise it for the
    // ids below to come to 300.
    const ZkeRun rest = Zke({"send", log, "--to", server.url(), "--max-per-day", "1000"});
    EXPECT_EQ(rest.status, 0) << rest.err;
    const std::multiset<std::string> ids = StoredIds(server);
    EXPECT_EQ(ids.size(), 300u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 300u);
    EXPECT_EQ(server.Stop(), 0);
    sqlite3* db = nullptr;
    // The server has stopped by now, so the file is opened with no other process writing to it.
    // substr(7) drops the "sqlite:" prefix.
    ASSERT_EQ(sqlite3_open(db_.substr(7).c_str(), &db), SQLITE_OK);
    std::string check;
    // SQLite gives the single row "ok" for a sound file and a row for each problem otherwise. The
    // callback joins the rows, so any problem makes the text differ from "ok"; returning 0 asks
    // for the next row.
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0];
            return 0;
        },
        &check, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(check, "ok");
}

TEST_F(CollectE2e, ReadingNeedsTheTokenOrALoopbackClient) {
    const ZkeRun missing = Zke({"serve", "--db", db_, "--token-file", Path("none")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("the token file cannot be opened"), std::string::npos) << missing.err;
    std::ofstream(Path("empty")) << "\n";
    const ZkeRun empty = Zke({"serve", "--db", db_, "--token-file", Path("empty")});
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("the token file is empty"), std::string::npos) << empty.err;

    std::ofstream(Path("token")) << "s3cret-token-0123\n";
    ServeProcess server({"--db", db_, "--token-file", Path("token")});
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string log = WriteLog(Path("A.ZKE"), 1, 1);
    EXPECT_EQ(Zke({"send", log, "--to", server.url()}).status, 0);  // intake is open
    httplib::Client client("127.0.0.1", server.port());
    const struct {
        const char* authorization;
        int status;
    } cases[] = {{nullptr, 401},
                 {"Bearer wrong", 401},
                 {"Bearer s3cret-token-0123X", 401},
                 {"s3cret-token-0123", 401},
                 {"Bearer s3cret-token-0123", 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization == nullptr ? "none" : c.authorization);
        httplib::Headers headers;
        if (c.authorization != nullptr) headers.emplace("Authorization", c.authorization);
        const httplib::Result result = client.Get("/api/buckets", headers);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(json::parse(result->body)["total_reports"], 1);
        }
        // The dashboard's pages read as the API does.
        const httplib::Result dashboard = client.Get("/", headers);
        ASSERT_TRUE(dashboard);
        EXPECT_EQ(dashboard->status, c.status);
    }
    EXPECT_TRUE(Healthy(server));
}

TEST_F(CollectE2e, FiltersAndIdsThatAreNotThereGiveClearAnswers) {
    ServeProcess server(With({"--db", db_}, kOpenRates));
    ASSERT_GT(server.port(), 0) << server.err();
    EXPECT_EQ(Zke({"send", WriteLog(Path("A.ZKE"), 6, 2), "--to", server.url()}).status, 0);
    const struct {
        const char* path;
        int status;
    } cases[] = {
        {"/api/buckets?since=yesterday", 400},
        {"/api/buckets?until=2026-13", 400},
        {"/api/buckets?version=1.2;DROP", 400},
        {"/api/buckets?since=2026-12-01&until=2026-12-01T00:00:03&version=1.2.3.4&module=host.exe&q=order",
         200},
        {"/api/buckets/0123456789abcdef", 404},
        {"/api/reports/0123456789abcdef", 404},
        {"/api/reports/not-hex", 404},
    };
    // A filter value of the wrong form gets 400 and not an empty list, which would read as no such
    // reports. An id gets 404 both when it is well formed but absent and when it is no id at all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int status = 0;
        Get(server, c.path, &status);
        EXPECT_EQ(status, c.status);
    }
    // Six reports lie at seconds 0 to 5. The bound until second 3 takes in the second it names, so
    // numbers 0 to 3 match, which makes four.
    EXPECT_EQ(Get(server, cases[3].path)["total_reports"], 4);
}

// The dashboard's pages as the server renders them (Chromium looks at them in
// CollectDashboard.sh): a row per bucket, filters, "new in", markup from reports escaped, and the
// pages for bad filters and ids that are not there.
class Dashboard : public CollectE2e {
  protected:
    // Runs the same checks against whichever store db names. Each call needs a folder of its own:
    // the state that send leaves beside its logs would make a second call in the same folder send
    // nothing to the new database.
    void Check(const std::string& db, const fs::path& dir);
};

// The ASSERT macros return only from this function, which has to be void for them. After a failure
// the caller carries on, so both stores get checked.
void Dashboard::Check(const std::string& db, const fs::path& dir) {
    ServeProcess server(With({"--db", db}, kOpenRates));
    ASSERT_GT(server.port(), 0) << server.err();
    // Bucket 7 lies outside the 0 to 2 that the log of 12 uses, so this report gets a bucket of
    // its own. That gives the 13 reports in 4 buckets expected below.
    std::string hostile = CollectReport(500, 7, "2.0.0.0");
    const std::string cause = "class order_error";
    // Should the generated report no longer hold this cause, find gives npos and replace throws,
    // so the test cannot go on with a harmless report.
    hostile.replace(hostile.find(cause), cause.size(), "class <script>alert(1)</script>&<b>");
    fs::create_directories(dir);
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete before send reads it.
    std::ofstream((dir / "B.ZKE").string(), std::ios::binary) << hostile;
    ASSERT_EQ(RunZkeProgram(
                  {"send", WriteLog(dir / "A.ZKE", 12, 3), (dir / "B.ZKE").string(), "--to", server.url()},
                  dir.string())
                  .status,
              0);
    httplib::Client client("127.0.0.1", server.port());
    const auto page = [&](const std::string& path, int* status) {
        const httplib::Result result = client.Get(path.c_str());
        *status = result ? result->status : 0;
        return result ? result->body : std::string();
    };
    const auto rows = [](const std::string& html) {
        std::vector<std::string> ids;
        // The marker is 13 characters long, and the id runs from there to the next quote. The
        // search resumes one past the last match, so ids come out in page order.
        for (size_t at = html.find("data-bucket=\""); at != std::string::npos;
             at = html.find("data-bucket=\"", at + 1))
            ids.push_back(html.substr(at + 13, html.find('"', at + 13) - at - 13));
        return ids;
    };
    const auto apiIds = [&](const std::string& query) {
        std::vector<std::string> ids;
        const json buckets = Get(server, "/api/buckets" + query);
        for (const json& bucket : buckets["buckets"]) ids.push_back(bucket["id"]);
        return ids;
    };
    int status = 0;
    const std::string list = page("/", &status);
    EXPECT_EQ(status, 200);
    // Compares the order as well as the ids, since both sides are lists.
    EXPECT_EQ(rows(list), apiIds(""));
    EXPECT_EQ(rows(list).size(), 4u);
    EXPECT_NE(list.find("13 reports in 4 buckets"), std::string::npos);
    // The hostile report is the one of 2.0.0.0, the newest version of Host.exe, and its bucket's first.
    const std::vector<std::string> newest = apiIds("?version=2.0.0.0");
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(rows(page("/?version=2.0.0.0", &status)), newest);
    const size_t row = list.find("<tr data-bucket=\"" + newest[0]);
    ASSERT_NE(row, std::string::npos);
    // The first "new in " on the whole page must be the one found from this row on, so no row
    // above carries the mark. Were it missing, both searches could give npos and agree, but then
    // the next check fails, as npos is not below anything.
    EXPECT_EQ(list.find("new in "), list.find("new in 2.0.0.0", row));
    EXPECT_LT(list.find("new in 2.0.0.0", row), list.find("</tr>", row));
    EXPECT_EQ(rows(page("/?version=1.2.3.4&q=order_error", &status)),
              apiIds("?version=1.2.3.4&q=order_error"));
    EXPECT_EQ(rows(page("/?os=none", &status)), std::vector<std::string>());

    const json bucket = Get(server, "/api/buckets/" + newest[0]);
    const std::string report = bucket["reports"][0]["id"];
    // The list, the bucket's page and the report's page each show the cause, so each has to escape
    // it.
    for (const std::string& path : {std::string("/"), "/buckets/" + newest[0], "/reports/" + report}) {
        SCOPED_TRACE(path);
        const std::string html = page(path, &status);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(html.find("<script"), std::string::npos);
        EXPECT_EQ(html.find("<b>"), std::string::npos);
        // The escaped text must be there, or the two checks above would also pass on a page that
        // left the cause out.
        EXPECT_NE(html.find("class &lt;script&gt;alert(1)&lt;/script&gt;&amp;&lt;b&gt;"), std::string::npos);
    }
    // The report's text as stored: scrubbed.
    const std::string text = page("/reports/" + report, &status);
    EXPECT_NE(text.find("Command line: &quot;C:\\Users\\"), std::string::npos);
    EXPECT_EQ(text.find("alice"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);

    const struct {
        const char* path;
        int status;
        const char* says;
    } refused[] = {
        {"/?since=yesterday", 400, "since needs a date"},
        {"/?until=2026-13", 400, "until needs a date"},
        {"/?version=1.2;DROP", 400, "version needs a version"},
        {"/?page=x", 400, "page needs a number"},
        {"/buckets/0123456789abcdef", 404, "no bucket 0123456789abcdef"},
        {"/buckets/%3Cb%3Ebold", 404, "no bucket &lt;b&gt;bold"},
        {"/reports/0123456789abcdef", 404, "no report 0123456789abcdef"},
        {"/reports/not-hex", 404, "no report not-hex"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        // An error page repeats what was asked for, so it must escape as well: the id with %3Cb%3E
        // arrives decoded as markup and has to come back as text.
        const std::string html = page(c.path, &status);
        EXPECT_EQ(status, c.status);
        EXPECT_NE(html.find(c.says), std::string::npos) << html;
        EXPECT_EQ(html.find("<b>"), std::string::npos);
    }
}

// A fleet of one bucket's reports with the application's annotations: the filter picks its
// reports on the API and the dashboard, and the bucket's page shows how each key's values are
// spread over them.
TEST_F(Dashboard, AnnotationsFilterTheBucketsAndShowTheirSpread) {
    ServeProcess server(With({"--db", db_}, kOpenRates));
    ASSERT_GT(server.port(), 0) << server.err();
    {
        std::ofstream file(Path("Fleet.ZKE"), std::ios::binary);
        for (int i = 0; i < 10; ++i) {
            const std::string plugin = i < 7 ? "scanner" : "viewer";
            const std::string theme = i < 5 ? "    theme=<U+003C>b>dark\r\n" : "";
            file << CollectReport(i, 0) << "\r\nAnnotations:\r\n    plugin=" << plugin << "\r\n" << theme;
        }
        file << CollectReport(20, 1);
    }
    ASSERT_EQ(Zke({"send", Path("Fleet.ZKE"), "--to", server.url()}).status, 0);
    const auto counts = [&](const std::string& query) {
        std::vector<int64_t> found;
        const json answer = Get(server, "/api/buckets" + query);
        for (const json& bucket : answer["buckets"]) found.push_back(bucket["count"]);
        return found;
    };
    EXPECT_EQ(counts(""), (std::vector<int64_t>{10, 1}));
    EXPECT_EQ(counts("?annotation=plugin:scanner"), (std::vector<int64_t>{7}));
    EXPECT_EQ(counts("?annotation=plugin:viewer"), (std::vector<int64_t>{3}));
    EXPECT_EQ(counts("?annotation=plugin:scan"), (std::vector<int64_t>{}));
    EXPECT_EQ(counts("?annotation=plugin%3Aviewer&version=1.2.3.4"), (std::vector<int64_t>{3}));

    httplib::Client client("127.0.0.1", server.port());
    const httplib::Result refused = client.Get("/api/buckets?annotation=plugin");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    const httplib::Result list = client.Get("/?annotation=plugin:viewer");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    const std::string bucket = Get(server, "/api/buckets?annotation=plugin:viewer")["buckets"][0]["id"];
    EXPECT_NE(list->body.find("data-bucket=\"" + bucket), std::string::npos);
    EXPECT_NE(list->body.find("value=\"plugin:viewer\""), std::string::npos) << "the form keeps the filter";
    const httplib::Result page = client.Get(("/buckets/" + bucket).c_str());
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<li><b>plugin</b>: scanner 70 %, viewer 30 %</li>"), std::string::npos)
        << page->body;
    EXPECT_NE(page->body.find("<li><b>theme</b>: &lt;b&gt;dark 50 %, (none) 50 %</li>"), std::string::npos)
        << page->body.substr(page->body.find("<h2>Annotations"), 300);
}

// Hang reports beside a crash over the same stack: the hangs are one bucket of their own, which
// the API and the dashboard give as a hang.
TEST_F(Dashboard, HangsAreABucketOfTheirOwnMarkedAsHangs) {
    ServeProcess server(With({"--db", db_}, kOpenRates));
    ASSERT_GT(server.port(), 0) << server.err();
    {
        std::ofstream file(Path("Hangs.ZKE"), std::ios::binary);
        for (int i = 0; i < 2; ++i) {
            Sections hang;
            hang.head[3] = "12/2/2026 10:00:0" + std::to_string(i) + ":000";
            hang.head[4] = "Hang: thread " + std::to_string(36 + i) + " has not responded for 10 s";
            hang.cause = {"",
                          "Cause:", "    thread " + std::to_string(36 + i) + " has not responded for 10 s"};
            file << hang.Text();
        }
        file << CollectReport(3);
    }
    ASSERT_EQ(Zke({"send", Path("Hangs.ZKE"), "--to", server.url()}).status, 0);
    const json buckets = Get(server, "/api/buckets")["buckets"];
    ASSERT_EQ(buckets.size(), 2u) << buckets.dump();
    EXPECT_EQ(buckets[0]["count"], 2);
    EXPECT_EQ(buckets[0]["signature"].get<std::string>().rfind("hang  frames ", 0), 0u) << buckets.dump();
    EXPECT_EQ(buckets[0]["cause"], "hang in Host.exe!ApplyDiscount under Host.exe 0001:000005C5");
    EXPECT_EQ(buckets[1]["count"], 1);
    EXPECT_EQ(buckets[1]["signature"].get<std::string>().find("hang"), std::string::npos);
    httplib::Client client("127.0.0.1", server.port());
    const httplib::Result front = client.Get("/");
    ASSERT_TRUE(front);
    const std::string& html = front->body;
    const size_t badge = html.find("<span class=\"hang\">hang</span>");
    ASSERT_NE(badge, std::string::npos) << html;
    EXPECT_EQ(html.find("<span class=\"hang\">hang</span>", badge + 1), std::string::npos)
        << "one hang bucket";
    EXPECT_LT(html.rfind("data-bucket=\"" + buckets[0]["id"].get<std::string>(), badge), badge)
        << "the badge stands in the hang bucket's row";
}

TEST_F(Dashboard, PagesListTheBucketsAndEscapeWhatReportsSay) {
    {
        SCOPED_TRACE("SQLite");
        Check(db_, dir_ / "sqlite");
    }
    SCOPED_TRACE("PostgreSQL");
    PostgresCluster cluster;
    std::string error;
    ASSERT_TRUE(cluster.Start(fs::path(ZKE_COLLECT_SCRATCH) / "pgdashboard", &error)) << error;
    ASSERT_TRUE(cluster.CreateDatabase("dashboard", &error)) << error;
    // The folder differs from the SQLite pass, so its logs have no state yet and all 13 reports go
    // to this store.
    Check(cluster.Uri("dashboard"), dir_ / "postgresql");
    cluster.Stop();
}

// More buckets than a page holds: the pages together are the API's list, in its order, with and
// without a filter (which the store answers from the reports, not from the summary).
TEST_F(Dashboard, PagesTogetherListEveryBucketInOrder) {
    ServeProcess server(With({"--db", db_}, kOpenRates));
    ASSERT_GT(server.port(), 0) << server.err();
    // 240 reports over 205 buckets put two reports in the first 35 buckets and one in each of the
    // others. Pages of 100 then hold 100, 100 and 5.
    ASSERT_EQ(Zke({"send", WriteLog(Path("A.ZKE"), 240, 205), "--to", server.url(), "--max-per-day", "1000"})
                  .status,
              0);
    httplib::Client client("127.0.0.1", server.port());
    // The filter ends in & so that page= can follow it directly; the empty one gives /?page=1.
    for (const std::string query : {"", "q=order_error&"}) {
        SCOPED_TRACE(query);
        std::vector<std::string> listed;
        std::vector<size_t> sizes;
        for (int page = 1; page <= 3; ++page) {
            const httplib::Result result =
                client.Get(("/?" + query + "page=" + std::to_string(page)).c_str());
            ASSERT_TRUE(result);
            ASSERT_EQ(result->status, 200);
            size_t rows = 0;
            for (size_t at = result->body.find("data-bucket=\""); at != std::string::npos;
                 at = result->body.find("data-bucket=\"", at + 1), ++rows)
                listed.push_back(result->body.substr(at + 13, 16));
            sizes.push_back(rows);
            // Pages 1 and 2 must link to a next page and page 3 must not, so following the links
            // ends at the last bucket.
            EXPECT_EQ(result->body.find("rel=\"next\"") != std::string::npos, page < 3);
        }
        EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 5}));
        std::vector<std::string> api;
        const json buckets = Get(server, "/api/buckets?" + query);
        for (const json& bucket : buckets["buckets"]) api.push_back(bucket["id"]);
        EXPECT_EQ(listed, api);
    }
}

// Writes the request by hand so that its parts can disagree: announced replaces the true body
// length in Content-Length. Connection: close asks the server to end the connection after its
// answer, which is what the reader waits for.
std::string Post(const std::string& body, const std::string& encoding, size_t announced = std::string::npos) {
    std::string request = "POST /api/reports HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n";
    if (!encoding.empty()) request += "Content-Encoding: " + encoding + "\r\n";
    request += "Content-Length: " + std::to_string(announced == std::string::npos ? body.size() : announced) +
               "\r\nConnection: close\r\n\r\n";
    return request + body;
}

// The request with one more header after its request line.
std::string WithHeader(const std::string& request, const std::string& header) {
    const size_t line = request.find("\r\n") + 2;
    return request.substr(0, line) + header + "\r\n" + request.substr(line);
}

TEST_F(CollectE2e, BadInputIsRefusedClearlyAndNothingIsStored) {
    ServeProcess server(With({"--db", db_, "--connection-seconds", "3"}, kOpenRates));
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string report = CollectReport(1);
    std::string zeros(1 << 20, '\0'), many;
    for (int i = 0; i < 64; ++i) many += zeros;
    const std::string bomb = GzipBytes(many);
    const std::string hundredMiB(100u << 20, 'x');
    std::string manyHeaders;
    for (int i = 0; i < 10000; ++i) manyHeaders += "X-Header-" + std::to_string(i) + ": a\r\n";
    const struct {
        const char* what;
        std::string request;
        const char* status;  // the status line's start
    } cases[] = {
        {"garbage", Post("GET me a report\r\n\x01\x02", ""), "HTTP/1.1 400"},
        {"empty body", Post("", ""), "HTTP/1.1 400"},
        {"bytes that are not text",
         Post(std::string("\r\n\r\n=========================\r\n\xff\xfe\0\0", 33), ""), "HTTP/1.1 400"},
        {"100 MiB body", Post(hundredMiB, ""), "HTTP/1.1 413"},
        {"100 MiB announced", Post("x", "", 100u << 20), "HTTP/1.1 413"},
        {"a gzip bomb (64 MiB of zeros)", Post(bomb, "gzip"), "HTTP/1.1 413"},
        {"invalid gzip", Post(GzipBytes(report).substr(0, 200) + "garbage", "gzip"), "HTTP/1.1 400"},
        {"another encoding", Post(report, "br"), "HTTP/1.1 415"},
        {"a header of 1 MiB",
         "POST /api/reports HTTP/1.1\r\nX-Big: " + std::string(1u << 20, 'a') + "\r\n\r\n", "HTTP/1.1 4"},
        {"10,000 headers", "GET /healthz HTTP/1.1\r\n" + manyHeaders + "\r\n", "HTTP/1.1 400"},
        {"a head that never ends", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.1 400"},
        {"a body that stops half way", Post(report.substr(0, report.size() / 2), "", report.size()),
         "HTTP/1.1 400"},
        // The HTTP library reads the first; a proxy in front may have taken the other.
        {"two Content-Lengths that differ", WithHeader(Post(report, ""), "Content-Length: 5"),
         "HTTP/1.1 400"},
        {"Content-Length beside chunked", WithHeader(Post("0\r\n\r\n", ""), "Transfer-Encoding: chunked"),
         "HTTP/1.1 400"},
        {"a chunk of 40 GB",
         "POST /api/reports HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: "
         "close\r\n\r\n9502F9000\r\n" +
             std::string(5u << 20, 'x'),
         "HTTP/1.1 413"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.ok());
        const auto start = std::chrono::steady_clock::now();
        connection.Send(c.request);
        const std::string answer = connection.ReadUntilClosed(20);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 300);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_TRUE(Healthy(server));
    }
    EXPECT_EQ(TotalReports(server), 0);
    // A report whose writer died inside a line is taken as far as it goes, once.
    for (int i = 0; i < 2; ++i) {
        RawConnection connection(server.port());
        connection.Send(Post(report.substr(0, report.size() / 2 + 7), ""));
        const std::string answer = connection.ReadUntilClosed(20);
        EXPECT_EQ(answer.rfind(i == 0 ? "HTTP/1.1 201" : "HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
    }
    EXPECT_EQ(TotalReports(server), 1);

    // Idle connections and a slow client are closed within the connection bound (3 s here),
    // and the server answers others meanwhile.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<RawConnection>(server.port()));
    RawConnection slow(server.port());
    const auto start = std::chrono::steady_clock::now();
    std::thread trickle([&] {
        const std::string request = Post(report, "");
        for (size_t i = 0; i < 30 && i < request.size(); ++i) {
            slow.Send(request.substr(i, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
    });
    EXPECT_TRUE(Healthy(server));
    EXPECT_NE(slow.ReadUntilClosed(25), "(open)") << "the slow client is still connected";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
    trickle.join();
    size_t open = 0;
    for (auto& connection : idle) {
        if (connection->ok() && connection->ReadUntilClosed(1) == "(open)") ++open;
    }
    EXPECT_EQ(open, 0u);
    EXPECT_TRUE(Healthy(server));
    EXPECT_EQ(TotalReports(server), 1);
}

// Requests written at once on one connection are each answered, in order, and every answer
// tells a browser not to take it for another type.
TEST_F(CollectE2e, PipelinedRequestsAreAnsweredInOrderAndAnswersSayNosniff) {
    ServeProcess server(With({"--db", db_}, kOpenRates));
    ASSERT_GT(server.port(), 0) << server.err();
    httplib::Client client("127.0.0.1", server.port());
    const httplib::Result posted = client.Post("/api/reports", CollectReport(1), "text/plain");
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->status, 201);
    const std::string id = json::parse(posted->body)["id"].get<std::string>();
    const std::string get = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    RawConnection connection(server.port());
    connection.Send("GET /healthz" + get + "GET /api/reports/" + id + get + "GET /api/reports/00" + get +
                    "GET /api/buckets HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string answers = connection.ReadUntilClosed(20);
    std::vector<std::string> statuses;
    for (size_t at = answers.find("HTTP/1.1 "); at != std::string::npos;
         at = answers.find("HTTP/1.1 ", at + 1)) {
        statuses.push_back(answers.substr(at + 9, 3));
        const size_t end = answers.find("\r\n\r\n", at);
        EXPECT_NE(answers.substr(at, end - at).find("X-Content-Type-Options: nosniff"), std::string::npos)
            << answers.substr(at, end - at);
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"200", "200", "404", "200"})) << answers;
    EXPECT_EQ(server.Stop(), 0);
}

// 10,000 connections opened and left idle: the server keeps answering /healthz meanwhile, and
// closes every one of them within the connection bound (3 s here) and its one-second sweep.
TEST_F(CollectE2e, TenThousandIdleConnectionsAreClosedAndHealthzStillAnswers) {
    constexpr size_t kIdle = 10000;
    rlimit files = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // Raises the soft limit, which needs no privilege up to the hard one, to 10,512: the
    // connections and 512 for everything else. It must come before the server starts, because a
    // child process inherits the limit and needs as many descriptors for its side.
    if (files.rlim_cur < kIdle + 512 && files.rlim_max >= kIdle + 512) {
        files.rlim_cur = kIdle + 512;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    ASSERT_GE(files.rlim_cur, kIdle + 512) << "the hard limit of open files is below what the test needs";
    ServeProcess server(With({"--db", db_, "--connection-seconds", "3"}, kOpenRates));
    ASSERT_GT(server.port(), 0) << server.err();
    std::vector<std::unique_ptr<RawConnection>> idle;
    idle.reserve(kIdle);
    for (size_t i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<RawConnection>(server.port()));
    size_t connected = 0;
    for (const auto& connection : idle) connected += connection->ok() ? 1 : 0;
    EXPECT_EQ(connected, kIdle);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Healthy(server));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
        << "/healthz behind the idle ones";
    // Every idle connection ends (EOF or reset) within the bound and the sweep after the last
    // was opened (4.4 s seen; opening them takes longer, while the kernel's backlog is full).
    const auto deadline = start + std::chrono::seconds(15);
    size_t open = kIdle;
    std::vector<bool> closed(kIdle, false);
    // Goes over all the connections in passes instead of waiting for one at a time, so the time
    // does not add up over 10,000 of them. closed keeps one that has ended from being counted
    // again in the next pass.
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        for (size_t i = 0; i < kIdle; ++i) {
            if (closed[i] || !idle[i]->ok()) continue;
            if (idle[i]->Ended()) {
                closed[i] = true;
                --open;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Connections that were never made are skipped by the loop and stay in open, so they are
    // subtracted here. With all 10,000 made, the expected number is 0.
    EXPECT_EQ(open, kIdle - connected) << "idle connections still open after 15 s";
    EXPECT_TRUE(Healthy(server));
    EXPECT_EQ(TotalReports(server), 0);
}

// As many senders as the server has workers connect at once while it takes no connection (it
// is stopped, as a server whose accept thread waits for a processor is): the kernel's backlog
// holds every handshake, and once the server runs each request is answered and stored. With a
// backlog of 5, the fifty-odd handshakes beyond it did not complete, and under load such
// connections were reset before their answer.
TEST_F(CollectE2e, SendersConnectingAtOnceAreEachAnswered) {
    constexpr size_t kSenders = 64;
    ServeProcess server(With({"--db", db_, "--address-requests", "0"}, kOpenRates));
    ASSERT_GT(server.port(), 0) << server.err();
    ASSERT_TRUE(Healthy(server));
    server.Signal(SIGSTOP);
    std::vector<std::unique_ptr<RawConnection>> senders;
    for (size_t i = 0; i < kSenders; ++i)
        senders.push_back(std::make_unique<RawConnection>(server.port(), RawConnection::kStart));
    // Loopback handshakes end in microseconds; the bound only ends a failing run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<bool> established(kSenders, false);
    for (size_t i = 0; i < kSenders; ++i) {
        established[i] = senders[i]->Established(deadline);
        if (established[i]) senders[i]->Send(Post(CollectReport(static_cast<int>(i)), ""));
    }
    const size_t held = static_cast<size_t>(std::count(established.begin(), established.end(), true));
    EXPECT_EQ(held, kSenders) << "handshakes the stopped server's backlog did not hold";
    server.Signal(SIGCONT);
    size_t answered = 0;
    for (size_t i = 0; i < kSenders; ++i) {
        if (established[i] && senders[i]->ReadUntilClosed(60).rfind("HTTP/1.1 201", 0) == 0) ++answered;
    }
    EXPECT_EQ(answered, held);
    EXPECT_EQ(TotalReports(server), static_cast<int64_t>(answered));
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(CollectE2e, TwoServersOnOnePostgresqlStoreEachReportOnce) {
    PostgresCluster cluster;
    std::string error;
    // A short folder: the socket's path must fit in 107 bytes.
    ASSERT_TRUE(cluster.Start(fs::path(ZKE_COLLECT_SCRATCH) / "pg2", &error)) << error;
    ASSERT_TRUE(cluster.CreateDatabase("two_servers", &error)) << error;
    const std::string db = cluster.Uri("two_servers");
    // The cluster trusts its socket and takes any password: neither may reach the log.
    const std::string withPassword = "postgresql://zke:hunter2hunter2@" + db.substr(db.find(":///") + 3),
                      withParameter = db + "&password=hunter2hunter2";
    {
        ServeProcess one(With({"--db", withParameter}, kOpenRates)),
            two(With({"--db", withPassword}, kOpenRates));
        ASSERT_GT(one.port(), 0) << one.err();
        ASSERT_GT(two.port(), 0) << two.err();
        const std::string log = WriteLog(Path("A.ZKE"), 300, 6);
        fs::copy_file(log, Path("B.ZKE"));
        // The same reports through both servers at the same time.
        const pid_t a = SpawnZke({"send", log, "--to", one.url(), "--max-per-day", "1000"}, -1, -1);
        const pid_t b = SpawnZke({"send", Path("B.ZKE"), "--to", two.url(), "--max-per-day", "1000"}, -1, -1);
        EXPECT_EQ(WaitStatus(a), 0);
        EXPECT_EQ(WaitStatus(b), 0);
        const std::multiset<std::string> ids = StoredIds(one);
        EXPECT_EQ(ids.size(), 300u);
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 300u);
        EXPECT_EQ(TotalReports(two), 300);
        EXPECT_EQ(one.Stop(), 0);
        EXPECT_EQ(two.Stop(), 0);
        // The second found the schema made: its migration's "already exists" notices are not said.
        for (const ServeProcess* server : {&one, &two}) {
            EXPECT_EQ(server->err().find("NOTICE"), std::string::npos) << server->err();
            EXPECT_EQ(server->err().find("hunter2"), std::string::npos) << server->err();
            EXPECT_NE(server->err().find("two_servers"), std::string::npos) << server->err();
        }
    }
    cluster.Stop();
}

TEST_F(CollectE2e, ADatabaseThatIsDownGives503AndTheReportsWaitForIt) {
    PostgresCluster cluster;
    std::string error;
    ASSERT_TRUE(cluster.Start(fs::path(ZKE_COLLECT_SCRATCH) / "pgdown", &error)) << error;
    ASSERT_TRUE(cluster.CreateDatabase("down", &error)) << error;
    ServeProcess server(With({"--db", cluster.Uri("down")}, kOpenRates));
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string log = WriteLog(Path("A.ZKE"), 20, 2);
    EXPECT_EQ(Zke({"send", WriteLog(Path("First.ZKE"), 3, 1, 100), "--to", server.url()}).status, 0);
    cluster.Stop();
    const ZkeRun down = Zke({"send", log, "--to", server.url()});
    EXPECT_EQ(down.status, 3);
    EXPECT_NE(down.err.find("HTTP 503 (the database cannot take reports now); it stays pending"),
              std::string::npos)
        << down.err;
    EXPECT_FALSE(Healthy(server));
    ASSERT_TRUE(cluster.Launch());
    EXPECT_TRUE(Healthy(server));
    // The sender keeps the 503's Retry-After; the wait is cut short here by taking it out of
    // the state file.
    EXPECT_EQ(Zke({"send", log, "--to", server.url()}).status, 3);
    std::string state = ReadAll(log + ".sent");
    const size_t retry = state.find("retry-after ");
    ASSERT_NE(retry, std::string::npos) << state;
    state.erase(retry, state.find('\n', retry) + 1 - retry);
    std::ofstream(log + ".sent", std::ios::binary) << state;
    const ZkeRun up = Zke({"send", log, "--to", server.url()});
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(TotalReports(server), 23);
    EXPECT_EQ(server.Stop(), 0);
    cluster.Stop();
}

}  // namespace
