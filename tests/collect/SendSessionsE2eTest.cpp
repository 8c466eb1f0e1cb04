#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "CollectProcess.h"
#include "CollectReports.h"
#include "base/SessionRecords.h"
#include "triage/Gzip.h"
#include "triage/Sha256.h"

using namespace zkexhand;

namespace fs = std::filesystem;

namespace {

using M = SessionMark;

std::string Inflated(const std::string& body) {
    if (body.size() < 2 || static_cast<unsigned char>(body[0]) != 0x1F ||
        static_cast<unsigned char>(body[1]) != 0x8B)
        return body;
    GzipInflater inflater(64u << 20);
    inflater.Feed(body);
    return inflater.Output();
}

// The collector's side of sessions as the protocol gives it, on a loopback port: each session
// kept once by (installation, id). Reports are taken and their installation noted. With
// holdAnswers set, a sessions request is stored and its answer held back (the sender is killed
// meanwhile).
class SessionCollector {
  public:
    SessionCollector() {
        server_.Post("/api/sessions", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string body = Inflated(req.body);
            const std::string installation = req.get_param_value("installation");
            const auto json = nlohmann::json::parse(body, nullptr, false);
            if (installation.size() != 32 || json.is_discarded() || !json.contains("sessions")) {
                res.status = 400;
                res.set_content("not a sessions body", "text/plain");
                return;
            }
            int stored = 0, known = 0;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                ++requests_;
                for (const auto& s : json["sessions"]) {
                    const bool added =
                        sessions_.emplace(installation + "/" + s["id"].get<std::string>(), s).second;
                    added ? ++stored : ++known;
                }
                lastKnown_ = known;
            }
            stored_.notify_all();
            if (holdAnswers) {
                std::unique_lock<std::mutex> hold(mutex_);
                released_.wait_for(hold, std::chrono::seconds(30), [this] { return stopping_; });
            }
            res.status = 200;
            res.set_content(
                nlohmann::json{{"stored", stored}, {"known", known}, {"received_sha256", Sha256Hex(body)}}
                    .dump(),
                "application/json");
        });
        server_.Post("/api/reports", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string sha = Sha256Hex(Inflated(req.body));
            {
                std::lock_guard<std::mutex> hold(mutex_);
                reportInstallations_.push_back(req.get_param_value("installation"));
            }
            res.status = 201;
            res.set_content(
                R"({"id":"i","bucket":"b","new":true,"received_sha256":")" + sha + R"(","cut":false})",
                "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~SessionCollector() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        released_.notify_all();
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The sessions kept: "installation/id" -> the session's JSON.
    std::map<std::string, nlohmann::json> sessions() {
        std::lock_guard<std::mutex> hold(mutex_);
        return sessions_;
    }
    int requests() {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_;
    }
    int lastKnown() {
        std::lock_guard<std::mutex> hold(mutex_);
        return lastKnown_;
    }
    std::vector<std::string> reportInstallations() {
        std::lock_guard<std::mutex> hold(mutex_);
        return reportInstallations_;
    }
    bool WaitForSessions(size_t count) {
        std::unique_lock<std::mutex> hold(mutex_);
        return stored_.wait_for(hold, std::chrono::seconds(60), [&] { return sessions_.size() >= count; });
    }

    std::atomic<bool> holdAnswers{false};

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable stored_, released_;
    bool stopping_ = false;
    std::map<std::string, nlohmann::json> sessions_;
    int requests_ = 0, lastKnown_ = 0;
    std::vector<std::string> reportInstallations_;
};

class SendSessionsE2e : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = TestScratch();
        std::ofstream(Path("A.ZKE"), std::ios::binary) << CollectReport(0, 0);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    ZkeRun Zke(const std::vector<std::string>& args) const { return RunZkeProgram(args, dir_.string()); }
    void Append(const std::string& name, const std::string& bytes) const {
        std::ofstream(Path(name), std::ios::binary | std::ios::app) << bytes;
    }

    fs::path dir_;
};

// Outcomes by process id, from the sessions the collector kept.
std::map<uint32_t, std::string> Kept(const std::map<std::string, nlohmann::json>& sessions) {
    std::map<uint32_t, std::string> out;
    for (const auto& [key, s] : sessions) {
        const uint32_t pid =
            static_cast<uint32_t>(std::stoul(s["id"].get<std::string>().substr(16, 8), nullptr, 16));
        out[pid] = s["outcome"].get<std::string>() + (s["hung"].get<bool>() ? "+hung" : "");
    }
    return out;
}

}  // namespace

// The finished sessions go once, also when the sender is killed after the collector stored them
// and before it dropped them from the file; what is still open stays in the file, and goes
// once it ends. The reports carry the same installation id as the sessions.
TEST_F(SendSessionsE2e, FinishedSessionsGoOnceThroughAKill) {
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    const std::string open = SessionRecordBytes(M::kStarted, 3, 30, now - 60);
    const std::string other = OtherFormatRecord(2);
    Append("A.ZKS", SessionRecordBytes(M::kStarted, 1, 10, now - 100) +
                        SessionRecordBytes(M::kStarted, 2, 20, now - 90) + open +
                        SessionRecordBytes(M::kEnded, 1, 10, now - 100, now - 80) + "cut" +
                        SessionRecordBytes(M::kHung, 2, 20, now - 90, now - 70) + other +
                        SessionRecordBytes(M::kCrashed, 2, 20, now - 90, now - 60) +
                        // Eight days without an end, its process not to be seen from here.
                        SessionRecordBytes(M::kStarted, 4, 40, now - 8 * 24 * 3600));
    const std::string before = ReadAll(Path("A.ZKS"));
    SessionCollector collector;

    // 1. A dry run lists them, sends nothing and writes nothing.
    const ZkeRun dry = Zke({"send", Path("A.ZKE"), "--to", collector.url(), "--dry-run"});
    EXPECT_EQ(dry.status, 3) << dry.err;
    EXPECT_NE(dry.out.find("A.ZKS  session 000000000000000a0000000100000000  APP.EXE 1.2.3.4  ended\n"),
              std::string::npos)
        << dry.out;
    EXPECT_NE(dry.out.find("  crashed, hung\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("  abnormal\n"), std::string::npos) << dry.out;
    EXPECT_EQ(dry.out.find("0000000300000000"), std::string::npos) << "the open session is not listed";
    EXPECT_NE(dry.err.find("A.ZKS: 3 bytes that are no record, 1 records of another format"),
              std::string::npos)
        << dry.err;
    EXPECT_EQ(collector.requests(), 0);
    EXPECT_FALSE(fs::exists(Path("zke-installation.id")));

    // 2. Killed while the collector's answer is held back: stored there, still in the file.
    collector.holdAnswers = true;
    const pid_t sender = SpawnZke({"send", Path("A.ZKE"), "--to", collector.url()}, -1, -1);
    ASSERT_TRUE(collector.WaitForSessions(3));
    kill(sender, SIGKILL);
    WaitStatus(sender);
    collector.holdAnswers = false;
    EXPECT_EQ(ReadAll(Path("A.ZKS")), before);

    // 3. The next run sends them again; the collector knows them all, and the file keeps only
    // the open session and the record it cannot read.
    const ZkeRun again = Zke({"send", Path("A.ZKE"), "--to", collector.url()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(collector.lastKnown(), 3);
    EXPECT_EQ(Kept(collector.sessions()),
              (std::map<uint32_t, std::string>{{1, "ended"}, {2, "crashed+hung"}, {4, "abnormal"}}));
    EXPECT_EQ(ReadAll(Path("A.ZKS")), open + other);
    const std::string id = ReadAll(Path("zke-installation.id"));
    ASSERT_EQ(id.size(), 33u);
    for (const auto& [key, s] : collector.sessions()) EXPECT_EQ(key.substr(0, 32), id.substr(0, 32));
    ASSERT_FALSE(collector.reportInstallations().empty());
    for (const std::string& each : collector.reportInstallations()) EXPECT_EQ(each, id.substr(0, 32));

    // 4. Nothing more until the open session ends; then it alone goes.
    const int requests = collector.requests();
    EXPECT_EQ(Zke({"send", Path("A.ZKE"), "--to", collector.url()}).status, 0);
    EXPECT_EQ(collector.requests(), requests);
    Append("A.ZKS", SessionRecordBytes(M::kEnded, 3, 30, now - 60, now - 1));
    EXPECT_EQ(Zke({"send", Path("A.ZKE"), "--to", collector.url()}).status, 0);
    EXPECT_EQ(collector.requests(), requests + 1);
    EXPECT_EQ(collector.sessions().size(), 4u);
    EXPECT_EQ(ReadAll(Path("A.ZKS")), other);
}

// An answer that is not the collector's keeps every session (a collector that knows no sessions
// leaves nothing pending); more than a request holds go in several, each counted once.
TEST_F(SendSessionsE2e, SessionsStayUntilTheCollectorAnswersAndGoInRequestsOfAThousand) {
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    std::string bytes;
    for (uint32_t pid = 1; pid <= 1500; ++pid)
        bytes += SessionRecordBytes(M::kEnded, pid, pid, now - 10, now - 5);
    Append("A.ZKS", bytes);
    // Servers that take the report and answer the sessions otherwise than the collector does.
    const struct {
        const char* what;
        int status;
        const char* type;
        const char* body;
        int exitStatus;
        const char* line;
    } cases[] = {
        {"a portal's page", 200, "text/html", "<html>Welcome</html>", 3,
         "A.ZKS: HTTP 200 that is not the collector's answer"},
        {"a collector from before sessions", 404, "text/plain", "", 0,
         "A.ZKS: the collector takes no sessions (HTTP 404); they stay in the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(Path("A.ZKE.sent"));
        httplib::Server other;
        other.Post("/api/reports", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 201;
            res.set_content(R"({"received_sha256":")" + Sha256Hex(Inflated(req.body)) + R"("})",
                            "application/json");
        });
        other.Post("/api/sessions", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, c.type);
        });
        const int port = other.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { other.listen_after_bind(); });
        const ZkeRun run = Zke({"send", Path("A.ZKE"), "--to", "http://127.0.0.1:" + std::to_string(port)});
        other.stop();
        serving.join();
        EXPECT_EQ(run.status, c.exitStatus) << run.err;
        EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("1500 sessions stay pending") != std::string::npos, c.exitStatus == 3)
            << run.err;
        EXPECT_EQ(ReadAll(Path("A.ZKS")), bytes);
    }
    SessionCollector collector;
    const ZkeRun run = Zke({"send", Path("A.ZKE"), "--to", collector.url()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(collector.requests(), 2);
    EXPECT_EQ(collector.sessions().size(), 1500u);
    EXPECT_EQ(ReadAll(Path("A.ZKS")), "");
}

// The sender and the collector agree: what zke send makes of a session file is what zke serve
// takes, counts per version and ties to the installation of the reports.
TEST_F(SendSessionsE2e, TheCollectorTakesWhatTheSenderSendsAndCountsItPerVersion) {
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    Append("A.ZKS", SessionRecordBytes(M::kStarted, 1, 10, now - 100) +
                        SessionRecordBytes(M::kEnded, 1, 10, now - 100, now - 90) +
                        SessionRecordBytes(M::kStarted, 2, 20, now - 80) +
                        SessionRecordBytes(M::kHung, 2, 20, now - 80, now - 70) +
                        SessionRecordBytes(M::kCrashed, 2, 20, now - 80, now - 60) +
                        SessionRecordBytes(M::kStarted, 3, 30, now - 8 * 24 * 3600));
    ServeProcess server({"--db", "sqlite:" + Path("serve.db")});
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
    for (int run = 0; run < 2; ++run) {
        const ZkeRun sent = Zke({"send", Path("A.ZKE"), "--to", url});
        EXPECT_EQ(sent.status, 0) << sent.err;
    }
    EXPECT_TRUE(ReadAll(Path("A.ZKS")).empty()) << "every session went";

    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(30, 0);
    const httplib::Result versions = client.Get("/api/versions");
    ASSERT_TRUE(versions && versions->status == 200);
    const nlohmann::json rows = nlohmann::json::parse(versions->body)["versions"];
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    const nlohmann::json& row = rows[0];
    EXPECT_EQ(row["version"], "1.2.3.4");
    EXPECT_EQ(row["sessions"], 3);
    EXPECT_EQ(row["crashed"], 1);
    EXPECT_EQ(row["abnormal"], 1);
    EXPECT_EQ(row["hung"], 1);
    EXPECT_EQ(row["installations"], 1);
    EXPECT_DOUBLE_EQ(row["crash_free_sessions"].get<double>(), 1.0 / 3);
    EXPECT_DOUBLE_EQ(row["crash_free_installations"].get<double>(), 0.0);
    const httplib::Result buckets = client.Get("/api/buckets");
    ASSERT_TRUE(buckets && buckets->status == 200);
    const nlohmann::json list = nlohmann::json::parse(buckets->body)["buckets"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["installations"], 1) << "the report came with the sessions' installation";
    EXPECT_EQ(server.Stop(), 0);
}
