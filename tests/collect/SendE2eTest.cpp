#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "CollectProcess.h"
#include "CollectReports.h"
#include "triage/Gzip.h"
#include "triage/Sha256.h"

using namespace zkexhand;

namespace fs = std::filesystem;

namespace {

// Whatever may answer at the collector's URL (a proxy, a captive portal, a wrong server, the
// collector itself), on a loopback port, for zke send to talk to. It counts the reports it
// got by the SHA-256 of their bytes.
class StandIn {
  public:
    using Handler = std::function<void(const std::string& sha256, httplib::Response&)>;
    explicit StandIn(Handler handler) : handler_(std::move(handler)) {
        server_.Post("/api/reports", [this](const httplib::Request& req, httplib::Response& res) {
            std::string body = req.body;
            // httplib inflates gzip bodies itself when built with zlib.
            if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1F &&
                static_cast<unsigned char>(body[1]) == 0x8B) {
                GzipInflater inflater(64u << 20);
                inflater.Feed(body);
                body = inflater.Output();
            }
            const std::string sha = Sha256Hex(body);
            {
                std::lock_guard<std::mutex> hold(mutex_);
                ++got_[sha];
            }
            handler_(sha, res);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~StandIn() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::map<std::string, int> got() {
        std::lock_guard<std::mutex> hold(mutex_);
        return got_;
    }

    // The collector's own answer for a report it took.
    static void Takes(const std::string& sha, httplib::Response& res) {
        res.status = 201;
        res.set_content(
            R"({"id":"i","bucket":"b","new":true,"received_sha256":")" + sha + R"(","cut":false})",
            "application/json");
    }

  private:
    Handler handler_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, int> got_;
};

class SendE2e : public testing::Test {
  protected:
    void SetUp() override { dir_ = TestScratch(); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    ZkeRun Zke(const std::vector<std::string>& args) const { return RunZkeProgram(args, dir_.string()); }
    // A log of count reports, each closed as the DLL closes them.
    std::string WriteLog(const std::string& name, int count, int first = 0) const {
        std::ofstream file(Path(name), std::ios::binary);
        for (int i = 0; i < count; ++i) file << CollectReport(first + i, i);
        return Path(name);
    }
    static size_t Lines(const std::string& text) {
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    fs::path dir_;
};

// A wrong URL's 404, a proxy's 401, a captive portal's 200, an answer for other bytes, a 5xx
// page: each leaves every report pending with one line on standard error, and they all go to
// the collector on the next run.
TEST_F(SendE2e, AnswersThatAreNotTheCollectorsLeaveEveryReportPending) {
    const struct {
        const char* what;
        StandIn::Handler answer;
    } cases[] = {
        {"a 404 page",
         [](const std::string&, httplib::Response& res) {
             res.status = 404;
             res.set_content("<html><h1>Not Found</h1></html>", "text/html");
         }},
        {"a proxy's 401",
         [](const std::string&, httplib::Response& res) {
             res.status = 401;
             res.set_header("WWW-Authenticate", "Basic realm=\"proxy\"");
             res.set_content("<html>log in</html>", "text/html");
         }},
        {"a captive portal's 200",
         [](const std::string&, httplib::Response& res) {
             res.status = 200;
             res.set_content("<html>Welcome to the hotel network</html>", "text/html");
         }},
        {"200 JSON for other bytes",
         [](const std::string& sha, httplib::Response& res) {
             StandIn::Takes(std::string(sha.rbegin(), sha.rend()), res);
             res.status = 200;
         }},
        {"a 500 page",
         [](const std::string&, httplib::Response& res) {
             res.status = 500;
             res.set_content("Internal Server Error", "text/plain");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(Path("A.ZKE.sent"));
        const std::string log = WriteLog("A.ZKE", 3);
        {
            StandIn foreign(c.answer);
            const ZkeRun run = Zke({"send", log, "--to", foreign.url()});
            EXPECT_EQ(run.status, 3) << run.err;
            EXPECT_EQ(Lines(run.err), 2u) << run.err;
            EXPECT_NE(run.err.find("A.ZKE#3: HTTP "), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("; it stays pending"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("3 reports stay pending"), std::string::npos) << run.err;
            EXPECT_EQ(foreign.got().size(), 1u) << "the first answer stops the run";
        }
        const std::string state = ReadAll(log + ".sent");
        EXPECT_EQ(state.find("sent "), std::string::npos) << state;
        EXPECT_EQ(state.find("refused "), std::string::npos) << state;
        StandIn collector(StandIn::Takes);
        const ZkeRun run = Zke({"send", log, "--to", collector.url()});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(collector.got().size(), 3u);
    }
}

// The collector's own refusal marks the report refused; the next run does not send it again.
TEST_F(SendE2e, TheCollectorsOwnRefusalIsFinal) {
    const std::string log = WriteLog("A.ZKE", 2);
    StandIn collector([](const std::string&, httplib::Response& res) {
        res.status = 400;
        res.set_content(R"({"error":"not one whole report: line 3"})", "application/json");
    });
    const ZkeRun run = Zke({"send", log, "--to", collector.url()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("A.ZKE#2: refused (HTTP 400 not one whole report: line 3)\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(Zke({"send", log, "--to", collector.url()}).err, "");
    EXPECT_EQ(collector.got().size(), 2u);
}

// A Retry-After of years is a day at most, in the state and for the next run; a date is read
// as the time it names.
TEST_F(SendE2e, RetryAfterIsObeyedUpToADay) {
    const std::string log = WriteLog("A.ZKE", 2);
    const struct {
        std::string value;
        int64_t seconds;
    } cases[] = {
        {"100000000000", 86400},
        {"120", 120},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 86400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        fs::remove(log + ".sent");
        StandIn busy([&](const std::string&, httplib::Response& res) {
            res.status = 503;
            res.set_header("Retry-After", c.value);
            res.set_content(R"({"error":"the database cannot take reports now"})", "application/json");
        });
        const int64_t before = static_cast<int64_t>(std::time(nullptr));
        const ZkeRun run = Zke({"send", log, "--to", busy.url()});
        const int64_t after = static_cast<int64_t>(std::time(nullptr));
        EXPECT_EQ(run.status, 3);
        EXPECT_NE(run.err.find("(again in " + std::to_string(c.seconds) + " s)"), std::string::npos)
            << run.err;
        const std::string state = ReadAll(log + ".sent");
        const size_t at = state.find("retry-after ");
        ASSERT_NE(at, std::string::npos) << state;
        const int64_t until = std::stoll(state.substr(at + 12));
        EXPECT_GE(until, before + c.seconds);
        EXPECT_LE(until, after + c.seconds);
        // The next run asks nothing before then.
        EXPECT_EQ(Zke({"send", log, "--to", busy.url()}).status, 3);
        EXPECT_EQ(busy.got().size(), 1u);
    }
}

// Two senders on one log at once: one waits for the other, nothing goes twice, both end with 0.
TEST_F(SendE2e, TwoSendersOnOneLogSendEachReportOnce) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove(Path("A.ZKE.sent"));
        const std::string log = WriteLog("A.ZKE", 6, 10 * round);
        StandIn collector([](const std::string& sha, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            StandIn::Takes(sha, res);
        });
        const int errA = open(Path("a.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errB = open(Path("b.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::vector<std::string> args = {"send", log, "--to", collector.url(), "--max-per-day", "100"};
        const pid_t a = SpawnZke(args, errA, -1);
        const pid_t b = SpawnZke(args, errB, -1);
        close(errA);
        close(errB);
        EXPECT_EQ(WaitStatus(a), 0) << ReadAll(Path("a.err"));
        EXPECT_EQ(WaitStatus(b), 0) << ReadAll(Path("b.err"));
        const std::map<std::string, int> got = collector.got();
        EXPECT_EQ(got.size(), 6u);
        for (const auto& [sha, times] : got) EXPECT_EQ(times, 1) << sha;
        EXPECT_EQ(Lines(ReadAll(log + ".sent")), 6u + 3u) << "six marks, the header, the day and the end";
    }
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().string().find(".sent.tmp"), std::string::npos) << entry.path();
}

// A state that names reports the log does not hold (a log cleared, another log's state): they
// are forgotten, and every report the log holds goes.
TEST_F(SendE2e, AStateNamingReportsTheLogDoesNotHoldIsCleanedUp) {
    const std::string log = WriteLog("A.ZKE", 2);
    std::ofstream(log + ".sent", std::ios::binary)
        << "zke send state 1\nsent 0123456789abcdef-100\nrefused fedcba9876543210-7\nend\n";
    StandIn collector(StandIn::Takes);
    const ZkeRun run = Zke({"send", log, "--to", collector.url()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(collector.got().size(), 2u);
    const std::string state = ReadAll(log + ".sent");
    EXPECT_EQ(state.find("0123456789abcdef"), std::string::npos) << state;
    EXPECT_EQ(state.find("fedcba9876543210"), std::string::npos) << state;
    EXPECT_EQ(Lines(state), 2u + 3u) << state;
}

// A report without its closing line at the end of the log may still be being written: it stays
// pending until the log has long been quiet (the writers' lock is not seen here), while a
// report with its closing line goes at once. An unfinished report before others goes as it is.
TEST_F(SendE2e, AnUnfinishedLastReportWaitsUntilTheLogIsQuiet) {
    auto cutOf = [](const std::string& report) { return report.substr(0, report.find("Stack Scan:") + 4); };
    const std::string cut = cutOf(CollectReport(1, 1)), last = cutOf(CollectReport(3, 3));
    std::ofstream(Path("A.ZKE"), std::ios::binary) << cut << CollectReport(2, 2) << last;
    StandIn collector(StandIn::Takes);
    const ZkeRun run = Zke({"send", Path("A.ZKE"), "--to", collector.url()});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("A.ZKE#3: it may still be being written; it stays pending\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(collector.got().size(), 2u);
    EXPECT_EQ(collector.got().count(Sha256Hex(cut)), 1u) << "the first, unfinished report went as it is";
    fs::last_write_time(Path("A.ZKE"), fs::file_time_type::clock::now() - std::chrono::hours(1));
    const ZkeRun later = Zke({"send", Path("A.ZKE"), "--to", collector.url()});
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(collector.got().size(), 3u);
    EXPECT_EQ(collector.got().count(Sha256Hex(last)), 1u);
}

// A log that is not there is named on standard error with status 2.
TEST_F(SendE2e, ALogThatIsNotThereIsNamed) {
    StandIn collector(StandIn::Takes);
    const ZkeRun run = Zke({"send", Path("Missing.ZKE"), "--to", collector.url()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "zke send: " + Path("Missing.ZKE") + ": no such log; nothing is sent from it\n");
    EXPECT_TRUE(collector.got().empty());
}

}  // namespace
