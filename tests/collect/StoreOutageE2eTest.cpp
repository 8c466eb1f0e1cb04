#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "CollectProcess.h"
#include "CollectReports.h"
#include "PostgresCluster.h"

// zke serve when its database hangs or its disk fills: every request is answered within the
// store's bound, a 503 says when to come again, /healthz says what a write would do, and what
// was acknowledged is kept.

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The longest an answer may take while the database does not answer.
constexpr auto kAnswerBound = std::chrono::seconds(15);

const std::vector<std::string> kOpenRates = {"--rate-per-address", "100000", "--rate-per-bucket", "100000"};

struct Posted {
    int status = 0;  // 0: no answer
    std::string retryAfter, id;
    Clock::duration took{};
};

Posted PostReport(int port, const std::string& report) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(30, 0);
    client.set_read_timeout(30, 0);
    Posted posted;
    const auto start = Clock::now();
    const httplib::Result result = client.Post("/api/reports", report, "text/plain");
    posted.took = Clock::now() - start;
    if (!result) return posted;
    posted.status = result->status;
    posted.retryAfter = result->get_header_value("Retry-After");
    const nlohmann::json body = nlohmann::json::parse(result->body, nullptr, false);
    if (body.is_object() && body.contains("id")) posted.id = body["id"].get<std::string>();
    return posted;
}

int Get(int port, const std::string& path, Clock::duration* took = nullptr) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(30, 0);
    client.set_read_timeout(30, 0);
    const auto start = Clock::now();
    const httplib::Result result = client.Get(path.c_str());
    if (took != nullptr) *took = Clock::now() - start;
    return result ? result->status : 0;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST(StoreOutage, AHungPostgresqlGives503InTimeLosesNothingAcknowledgedAndHealthzFollowsIt) {
    const fs::path dir = TestScratch();
    PostgresCluster cluster;
    std::string error;
    ASSERT_TRUE(cluster.Start(fs::path(ZKE_COLLECT_SCRATCH) / "pghung", &error)) << error;
    ASSERT_TRUE(cluster.CreateDatabase("hung", &error)) << error;
    ServeProcess server([&] {
        std::vector<std::string> args = {"--db", cluster.Uri("hung")};
        args.insert(args.end(), kOpenRates.begin(), kOpenRates.end());
        return args;
    }());
    ASSERT_GT(server.port(), 0) << server.err();
    ASSERT_EQ(PostReport(server.port(), CollectReport(0)).status, 201);

    // A bounded load of 8 senders, each sending new reports one after the other, while the
    // database is stopped for 25 s and after it runs again.
    ASSERT_TRUE(cluster.Signal(SIGSTOP));
    const auto stopped = Clock::now();
    std::atomic<int> next{1};
    std::atomic<bool> resumed{false};
    std::mutex mutex;
    std::vector<Posted> answers;
    std::vector<std::thread> senders;
    for (int s = 0; s < 8; ++s) {
        senders.emplace_back([&] {
            // After the database runs again, each sender sends until it has one report kept.
            for (int round = 0; round < 40; ++round) {
                const bool after = resumed.load();
                const Posted posted = PostReport(server.port(), CollectReport(next++, round % 4));
                std::lock_guard<std::mutex> lock(mutex);
                answers.push_back(posted);
                if (after && posted.status == 201) return;
            }
        });
    }
    Clock::duration healthTook{};
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int healthWhileStopped = Get(server.port(), "/healthz", &healthTook);
    std::this_thread::sleep_until(stopped + std::chrono::seconds(25));
    ASSERT_TRUE(cluster.Signal(SIGCONT));
    resumed = true;
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(healthWhileStopped, 503);
    EXPECT_LT(healthTook, kAnswerBound);

    // /healthz answers 200 again once the database does (its dropped connections replaced).
    int healthAfter = 0;
    for (int i = 0; i < 30 && (healthAfter = Get(server.port(), "/healthz")) != 200; ++i)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(healthAfter, 200);

    size_t unavailable = 0, kept = 0;
    for (const Posted& posted : answers) {
        EXPECT_NE(posted.status, 0) << "a request without an answer";
        EXPECT_LT(posted.took, kAnswerBound) << "status " << posted.status;
        if (posted.status == 503) {
            ++unavailable;
            EXPECT_FALSE(posted.retryAfter.empty());
        } else if (posted.status == 201 || posted.status == 200) {
            ++kept;
            EXPECT_EQ(Get(server.port(), "/api/reports/" + posted.id), 200) << "acknowledged, then lost";
        } else {
            ADD_FAILURE() << "status " << posted.status;
        }
    }
    EXPECT_GT(unavailable, 0u);
    EXPECT_GE(kept, 8u);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(Count(server.err(), "the database takes no writes"), 1u) << server.err();
    EXPECT_EQ(Count(server.err(), "the database takes writes again"), 1u) << server.err();
    cluster.Stop();
}

// A file size limit stands for a full disk: SQLite's write fails as on one (EFBIG).
TEST(StoreOutage, ASqliteStoreOnAFullDiskGives503AndHealthzSaysSoAndTheLogOnce) {
    const fs::path dir = TestScratch();
    std::vector<std::string> args = {"--db", "sqlite:" + (dir / "full.db").string()};
    args.insert(args.end(), kOpenRates.begin(), kOpenRates.end());
    ServeProcess server(args, 512u << 10);
    ASSERT_GT(server.port(), 0) << server.err();
    ASSERT_EQ(Get(server.port(), "/healthz"), 200);
    std::vector<std::string> kept;
    Posted last;
    for (int i = 0; i < 2000; ++i) {
        last = PostReport(server.port(), CollectReport(i, i));
        if (last.status != 201) break;
        kept.push_back(last.id);
    }
    EXPECT_EQ(last.status, 503);
    EXPECT_FALSE(last.retryAfter.empty());
    EXPECT_GT(kept.size(), 0u);
    // Whatever the calls between, health stays as the disk is; the log says it once.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Get(server.port(), "/healthz"), 503);
        EXPECT_EQ(PostReport(server.port(), CollectReport(5000 + i, 5000 + i)).status, 503);
    }
    for (const std::string& id : kept) EXPECT_EQ(Get(server.port(), "/api/reports/" + id), 200);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(Count(server.err(), "the database takes no writes"), 1u) << server.err();
    EXPECT_EQ(Count(server.err(), "the database takes writes again"), 0u) << server.err();
}

}  // namespace
