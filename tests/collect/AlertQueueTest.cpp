#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CollectReports.h"
#include "CollectStores.h"
#include "serve/AlertSender.h"
#include "serve/PrepareReport.h"
#include "serve/ReportStore.h"
#include "triage/JsonText.h"

using namespace zkexhand;

namespace {

const std::string kHook = "http://127.0.0.1:9/hook";

StoredReport Stored(int index, int bucket, int64_t received) {
    StoredReport report;
    std::string reason;
    EXPECT_TRUE(PrepareReport(CollectReport(index, bucket), PrepareOptions(), received, &report, &reason))
        << reason;
    return report;
}

std::string Key(const AlertEvent& e) {
    return e.kind + " " + e.bucket + " " + std::to_string(e.period);
}

class AlertQueueTest : public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        std::string error;
        db_ = FreshStore(GetParam(), ::testing::UnitTest::GetInstance()->current_test_info()->name(), &error);
        ASSERT_FALSE(db_.empty()) << error;
        store_ = OpenReportStore(db_, &error);
        ASSERT_TRUE(store_) << error;
        ASSERT_TRUE(store_->RegisterWebhook(kHook, 50)) << store_->LastError();
    }
    // Every send due by now, each taken for a lease until later.
    std::vector<AlertEvent> Claim(int64_t now, int64_t giveUpBefore = 0, int64_t* givenUp = nullptr) {
        std::vector<AlertEvent> events;
        int64_t ignored = 0;
        EXPECT_TRUE(store_->ClaimAlerts(kHook, now, giveUpBefore, now + 100, 100, &events,
                                        givenUp ? givenUp : &ignored))
            << store_->LastError();
        return events;
    }
    std::string db_;
    std::unique_ptr<ReportStore> store_;
};

// A bucket's first report makes its one new event, in the report's own transaction: more of
// its reports, a copy sent again, and a bucket emptied and filled again make no other. An
// event from before the webhook was known is not sent to it.
TEST_P(AlertQueueTest, ABucketIsNewOnceAndEachSendIsTakenOnceUntilItFails) {
    ASSERT_TRUE(store_->Enqueue(kAlertRegressed, "before", 10, 10));
    const StoredReport a1 = Stored(1, 0, 100), a2 = Stored(2, 0, 110), b1 = Stored(3, 1, 120);
    for (const StoredReport& r : {a1, a2, b1, a1}) store_->Add(r);
    // Regrouping empties the bucket (its reports' new bucket is no alert), a report fills it again.
    std::vector<StoredReport> away = {a1, a2};
    for (StoredReport& r : away) r.bucket = "elsewhere";
    int64_t moved = 0;
    ASSERT_TRUE(store_->Regroup(away, &moved));
    ASSERT_EQ(moved, 2);
    ASSERT_EQ(store_->Add(Stored(4, 0, 130)), ReportStore::Insert::kNew);

    std::vector<AlertEvent> taken = Claim(1000);
    std::set<std::string> keys;
    for (const AlertEvent& e : taken) keys.insert(Key(e));
    EXPECT_EQ(keys, (std::set<std::string>{"new " + a1.bucket + " 0", "new " + b1.bucket + " 0"}));
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_TRUE(Claim(1000).empty()) << "taken sends are another server's until their lease ends";

    // One is sent, the other fails and is due again at 1500.
    ASSERT_TRUE(store_->FinishAlert(kHook, taken[0], true, 1000));
    ASSERT_TRUE(store_->FinishAlert(kHook, taken[1], false, 1500));
    EXPECT_TRUE(Claim(1499).empty());
    const std::vector<AlertEvent> again = Claim(1500);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(Key(again[0]), Key(taken[1]));
    EXPECT_EQ(again[0].tries, 1);
    ASSERT_TRUE(store_->FinishAlert(kHook, again[0], true, 1500));
    EXPECT_TRUE(Claim(100000).empty()) << "a sent event is not sent again";
}

// A regression is enqueued by its cause's transaction, once a period: the same call twice
// is one event, another period another.
TEST_P(AlertQueueTest, ARegressionIsOneEventAPeriod) {
    for (const int64_t period : {700, 700, 900})
        ASSERT_TRUE(store_->Enqueue(kAlertRegressed, "b1", period, 800));
    std::set<std::string> keys;
    for (const AlertEvent& e : Claim(1000)) keys.insert(Key(e));
    EXPECT_EQ(keys, (std::set<std::string>{"regressed b1 700", "regressed b1 900"}));
}

// A send not made by the give-up time is dropped, counted for the log, and never taken.
TEST_P(AlertQueueTest, ASendUnsentByTheGiveUpTimeIsGivenUp) {
    ASSERT_TRUE(store_->Enqueue(kAlertRegressed, "old", 1, 100));
    ASSERT_TRUE(store_->Enqueue(kAlertRegressed, "young", 1, 300));
    std::vector<AlertEvent> taken = Claim(1000);
    ASSERT_EQ(taken.size(), 2u);
    for (const AlertEvent& e : taken) ASSERT_TRUE(store_->FinishAlert(kHook, e, false, 1000));
    int64_t givenUp = 0;
    taken = Claim(1000, 200, &givenUp);
    EXPECT_EQ(givenUp, 1);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].bucket, "young");
    taken = Claim(100000, 0);
    ASSERT_EQ(taken.size(), 1u) << "a send given up stays given up";
    EXPECT_EQ(taken[0].bucket, "young");
}

// Several servers' senders on one database: each event is taken by one of them.
TEST_P(AlertQueueTest, SendersOnOneDatabaseTakeEachEventOnce) {
    constexpr int kEvents = 40, kSenders = 4;
    for (int i = 0; i < kEvents; ++i)
        ASSERT_TRUE(store_->Enqueue(kAlertRegressed, "b" + std::to_string(i), 1, 100));
    std::vector<std::unique_ptr<ReportStore>> servers;
    for (int i = 0; i < kSenders; ++i) {
        std::string error;
        servers.push_back(OpenReportStore(db_, &error));
        ASSERT_TRUE(servers.back()) << error;
    }
    std::vector<std::vector<std::string>> took(kSenders);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSenders; ++i) {
        threads.emplace_back([&, i] {
            for (;;) {
                std::vector<AlertEvent> events;
                int64_t givenUp = 0;
                if (!servers[i]->ClaimAlerts(kHook, 1000, 0, 5000, 3, &events, &givenUp) || events.empty())
                    return;
                for (const AlertEvent& e : events) {
                    took[i].push_back(e.bucket);
                    servers[i]->FinishAlert(kHook, e, true, 1000);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::map<std::string, int> times;
    for (const auto& list : took) {
        for (const std::string& bucket : list) ++times[bucket];
    }
    EXPECT_EQ(times.size(), size_t{kEvents});
    for (const auto& [bucket, count] : times) EXPECT_EQ(count, 1) << bucket;
}

// A bucket spikes when its hour has 10 reports at least and more than ten times its hourly
// rate of the week before; once a day.
TEST_P(AlertQueueTest, ASpikeIsALoudHourOfABucketThatHadAHistory) {
    constexpr int64_t kNow = 10000000, kDay = 86400;
    struct SpikeCase {
        const char* what;
        int history;         // reports in the week before the hour
        int64_t historyAge;  // how long before now they came
        int hour;            // reports in the hour
        bool spikes;
    };
    const SpikeCase cases[] = {
        {"quiet, then loud", 1, 3 * kDay, 12, true},
        {"new: no history", 0, 0, 12, false},
        {"below the minimum", 1, 3 * kDay, 9, false},
        {"as busy as usual", 201, 2 * kDay, 12, false},
        {"busier than ten times usual", 200, 2 * kDay, 12, true},
        {"its history older than the week", 1, 8 * kDay, 12, false},
    };
    int index = 0;
    std::map<std::string, const SpikeCase*> byBucket;
    for (size_t c = 0; c < std::size(cases); ++c) {
        const int bucket = static_cast<int>(c) + 10;
        for (int i = 0; i < cases[c].history; ++i)
            store_->Add(Stored(++index, bucket, kNow - cases[c].historyAge));
        for (int i = 0; i < cases[c].hour; ++i) store_->Add(Stored(++index, bucket, kNow - 1800));
        byBucket[Stored(index, bucket, 0).bucket] = &cases[c];
    }
    for (const AlertEvent& e : Claim(kNow))
        ASSERT_TRUE(store_->FinishAlert(kHook, e, true, kNow));  // new ones
    int64_t found = 0;
    ASSERT_TRUE(store_->DetectSpikes(kNow, 10, 10, &found)) << store_->LastError();
    EXPECT_EQ(found, 2);
    ASSERT_TRUE(store_->DetectSpikes(kNow + 60, 10, 10, &found));
    std::set<std::string> spiking;
    for (const AlertEvent& e : Claim(kNow + 60)) {
        EXPECT_EQ(e.kind, kAlertSpike);
        EXPECT_EQ(e.period, kNow / kDay);
        EXPECT_EQ(e.detail, 12);
        EXPECT_TRUE(spiking.insert(e.bucket).second) << "one spike a bucket a day";
    }
    for (const auto& [bucket, c] : byBucket) EXPECT_EQ(spiking.count(bucket) == 1, c->spikes) << c->what;
}

INSTANTIATE_TEST_SUITE_P(Backends, AlertQueueTest, testing::ValuesIn(StoreBackends()));

// What the receiver is sent, from the event and its bucket's summary.
TEST(AlertPayload, TellsTheEventItsBucketAndItsLink) {
    BucketRow bucket;
    bucket.id = "0123456789abcdef";
    bucket.cause = "Access violation in Host.exe";
    bucket.count = 42;
    bucket.versions = {"1.0.0.0", "1.1.0.0"};
    const AlertEvent spike = {kAlertSpike, bucket.id, 20000, 1728000000, 0, 37};
    const Json withBase = Json::parse(AlertPayload(spike, bucket, "https://crashes.example.com"));
    EXPECT_EQ(withBase["kind"], "spike");
    EXPECT_EQ(withBase["bucket"], bucket.id);
    EXPECT_EQ(withBase["title"], bucket.cause);
    EXPECT_EQ(withBase["count"], 42);
    EXPECT_EQ(withBase["versions"], Json({"1.0.0.0", "1.1.0.0"}));
    EXPECT_EQ(withBase["link"], "https://crashes.example.com/buckets/0123456789abcdef");
    EXPECT_EQ(withBase["hour_count"], 37);

    bucket.cause.clear();
    const AlertEvent fresh = {kAlertNew, bucket.id, 0, 1728000000, 0, 0};
    const Json bare = Json::parse(AlertPayload(fresh, bucket, ""));
    EXPECT_EQ(bare["link"], "/buckets/0123456789abcdef") << "without --public-url, the path";
    EXPECT_EQ(bare["title"], "bucket 0123456789abcdef");
    EXPECT_FALSE(bare.contains("hour_count"));
}

TEST(Webhook, TakesHttpAndHttpsUrlsApart) {
    struct Case {
        const char* url;
        const char *origin, *host;  // origin null: refused
        int port;
        const char *path, *user, *password;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8000/hook", "http://127.0.0.1:8000", "127.0.0.1", 8000, "/hook", "", ""},
        {"HTTPS://hooks.example.com", "https://hooks.example.com", "hooks.example.com", 443, "/", "", ""},
        {"https://u%40x:p%3Aw@chat.example.com/services/T0/B0?x=1#f", "https://chat.example.com",
         "chat.example.com", 443, "/services/T0/B0?x=1", "u@x", "p:w"},
        {"http://[::1]:9/a", "http://[::1]:9", "::1", 9, "/a", "", ""},
        {"http://[::1]/a", "http://[::1]", "::1", 80, "/a", "", ""},
    };
    const char* refused[] = {
        "ftp://user:secret@files.example.com/",
        "hooks.example.com/x",
        "http://",
        "http://host:0/",
        "http://host:65536/",
        "http://a b/",
        "http://user:secret@/",
        "http://user:bad%zz@host/",
    };
    for (const char* url : refused) {
        Webhook hook;
        std::string error;
        EXPECT_FALSE(ParseWebhook(url, &hook, &error)) << url;
        EXPECT_EQ(error.find("secret"), std::string::npos) << "a refusal shows no password: " << error;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Webhook hook;
        std::string error;
        ASSERT_TRUE(ParseWebhook(c.url, &hook, &error)) << error;
        EXPECT_EQ(hook.url, c.url);
        EXPECT_EQ(hook.origin, c.origin);
        EXPECT_EQ(hook.host, c.host);
        EXPECT_EQ(hook.port, c.port);
        EXPECT_EQ(hook.path, c.path);
        EXPECT_EQ(hook.user, c.user);
        EXPECT_EQ(hook.password, c.password);
    }
}

TEST(Webhook, RetriesDoubleFromTheFirstWaitToAnHour) {
    AlertSettings settings;
    settings.retrySeconds = 10;
    const int64_t expected[] = {10, 20, 40, 80, 160, 320, 640, 1280, 2560, 3600, 3600};
    for (int64_t tries = 1; tries <= 11; ++tries) EXPECT_EQ(RetryDelay(settings, tries), expected[tries - 1]);
    EXPECT_EQ(RetryDelay(settings, 1000000), 3600) << "no overflow";
}

}  // namespace
