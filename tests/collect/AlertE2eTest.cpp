#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CollectProcess.h"
#include "CollectReports.h"
#include "CollectStores.h"

// zke serve's webhooks against receivers of the test's own on loopback: one that is down, then
// fails, then takes every alert; one whose port never answers.

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine; every wait ends as soon as what it waits for is there.
constexpr auto kArrivalBound = std::chrono::seconds(60);

const std::vector<std::string> kOpenRates = {"--rate-per-address", "100000", "--rate-per-bucket", "100000"};

// A socket on a loopback port of its own, bound from the start so that the port stays the
// test's: while it does not listen, a connection to it is refused.
class LoopbackSocket {
  public:
    LoopbackSocket() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~LoopbackSocket() { close(fd_); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    int fd() const { return fd_; }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The next connection the socket's queue holds, within the bound; -1 when none came.
int AcceptWithin(int listening, std::chrono::milliseconds bound) {
    pollfd p = {listening, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) return -1;
    return accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One request from the connection, read within a bound: its head and the body its
// Content-Length announces (*bodyAt: where that starts); "" when it did not come whole.
std::string ReadRequest(int c, size_t* bodyAt) {
    std::string request;
    size_t length = 0;
    *bodyAt = std::string::npos;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    char block[4096];
    while (Clock::now() < deadline && (*bodyAt == std::string::npos || request.size() < *bodyAt + length)) {
        pollfd p = {c, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t got = read(c, block, sizeof(block));
        if (got <= 0) return "";
        request.append(block, static_cast<size_t>(got));
        if (*bodyAt == std::string::npos && (*bodyAt = request.find("\r\n\r\n")) != std::string::npos) {
            *bodyAt += 4;
            const std::string head = Lower(request.substr(0, *bodyAt));
            const size_t at = head.find("content-length:");
            length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
        }
    }
    return *bodyAt != std::string::npos && request.size() >= *bodyAt + length ? request : "";
}

// A webhook receiver: refuses connections until Up, then answers its first failFirst
// requests 500 (with a body the server must not log) and every other one 200, keeping each
// body it answered 200 and the Authorization it came with.
class Receiver {
  public:
    struct Arrival {
        std::string path, authorization, body;
    };

    ~Receiver() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return socket_.port(); }
    void Up(int failFirst) {
        failLeft_ = failFirst;
        ASSERT_EQ(listen(socket_.fd(), 16), 0);
        thread_ = std::thread([this] { Serve(); });
    }
    // Waits until count alerts arrived (true) or the bound passed.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, kArrivalBound, [&] { return arrivals_.size() >= count; });
    }
    std::vector<Arrival> arrivals() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }
    int failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }

  private:
    void Serve() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return;
            }
            const int c = AcceptWithin(socket_.fd(), std::chrono::milliseconds(100));
            if (c < 0) continue;
            Answer(c);
            close(c);
        }
    }
    // One request; Connection: close after it.
    void Answer(int c) {
        size_t bodyAt = 0;
        const std::string request = ReadRequest(c, &bodyAt);
        if (request.empty()) return;
        const bool fail = failLeft_ > 0;
        const std::string body = fail ? "receiver-private-body" : "ok";
        const std::string answer =
            std::string("HTTP/1.1 ") + (fail ? "500 Internal Server Error" : "200 OK") +
            "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (write(c, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (fail) {
            --failLeft_;
            ++failed_;
            return;
        }
        const std::string head = request.substr(0, bodyAt);
        Arrival arrival;
        arrival.path =
            head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
        const size_t auth = Lower(head).find("authorization: ");
        if (auth != std::string::npos)
            arrival.authorization = head.substr(auth + 15, head.find("\r\n", auth) - auth - 15);
        arrival.body = request.substr(bodyAt);
        arrivals_.push_back(arrival);
        arrived_.notify_all();
    }
    LoopbackSocket socket_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Arrival> arrivals_;
    int failLeft_ = 0, failed_ = 0;
    bool stopping_ = false;
};

// The new bucket of a report, from the server's answer ("" when it was not kept).
std::string PostReport(int port, const std::string& report) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(30, 0);
    client.set_read_timeout(30, 0);
    const httplib::Result result = client.Post("/api/reports", report, "text/plain");
    if (!result || (result->status != 200 && result->status != 201)) return "";
    const nlohmann::json body = nlohmann::json::parse(result->body, nullptr, false);
    return body.is_object() && body.contains("bucket") ? body["bucket"].get<std::string>() : "";
}

std::vector<std::string> ServeArgs(const std::string& db, const std::vector<std::string>& more) {
    std::vector<std::string> args = {"--db", db};
    args.insert(args.end(), kOpenRates.begin(), kOpenRates.end());
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(Alerts, AWebhookThatIsNotHttpRefusesToStartAndShowsNoPassword) {
    const std::string dir = TestScratch().string();
    for (const char* url : {"ftp://alert:s3cret-pw@127.0.0.1/hook", "mailto:ops@example.com",
                            "127.0.0.1:9000/hook", "http://alert:s3cret-pw@/hook"}) {
        SCOPED_TRACE(url);
        const ZkeRun run = RunZkeProgram({"serve", "--db", "sqlite:" + dir + "/a.db", "--webhook", url}, dir);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("--webhook"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("s3cret-pw"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("listening"), std::string::npos) << run.err;
    }
}

class AlertsTest : public testing::TestWithParam<std::string> {};

// Down while the first server takes reports and stops, failing at first when the next server
// runs, then up: every new bucket's alert arrives once, none twice, across both restarts.
TEST_P(AlertsTest, AReceiverDownThenUpGetsEveryAlertOnceAcrossRestarts) {
    std::string error;
    const std::string db =
        FreshStore(GetParam(), ::testing::UnitTest::GetInstance()->current_test_info()->name(), &error);
    ASSERT_FALSE(db.empty()) << error;
    Receiver receiver;
    ASSERT_GT(receiver.port(), 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(receiver.port());
    const std::vector<std::string> args = ServeArgs(
        db, {"--webhook", "http://alert:s3cret-pw@127.0.0.1:" + std::to_string(receiver.port()) + "/hook",
             "--webhook-retry", "1", "--webhook-timeout", "5", "--public-url", "https://crash.example/"});
    std::vector<std::string> buckets;
    std::string logs;
    {
        ServeProcess server(args);
        ASSERT_GT(server.port(), 0) << server.err();
        buckets.push_back(PostReport(server.port(), CollectReport(1, 0)));
        ASSERT_EQ(PostReport(server.port(), CollectReport(2, 0)), buckets[0]);
        buckets.push_back(PostReport(server.port(), CollectReport(3, 1)));
        EXPECT_EQ(server.Stop(), 0);
        logs += server.err();
    }
    receiver.Up(2);
    {
        ServeProcess server(args);
        ASSERT_GT(server.port(), 0) << server.err();
        buckets.push_back(PostReport(server.port(), CollectReport(4, 2)));
        ASSERT_TRUE(receiver.WaitFor(3)) << server.err();
        EXPECT_EQ(server.Stop(), 0);
        logs += server.err();
    }
    {
        // A bucket new after everything before it was sent: when its alert arrives, anything
        // sent again would have come before it.
        ServeProcess server(args);
        ASSERT_GT(server.port(), 0) << server.err();
        buckets.push_back(PostReport(server.port(), CollectReport(5, 3)));
        ASSERT_TRUE(receiver.WaitFor(4)) << server.err();
        EXPECT_EQ(server.Stop(), 0);
        logs += server.err();
    }
    for (const std::string& bucket : buckets) ASSERT_FALSE(bucket.empty());
    std::map<std::string, int> times;
    for (const Receiver::Arrival& a : receiver.arrivals()) {
        EXPECT_EQ(a.path, "/hook");
        EXPECT_EQ(a.authorization, "Basic YWxlcnQ6czNjcmV0LXB3");  // alert:s3cret-pw
        nlohmann::json body = nlohmann::json::parse(a.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << a.body;
        EXPECT_EQ(body["kind"], "new");
        const std::string bucket = body["bucket"];
        EXPECT_EQ(body["link"], "https://crash.example/buckets/" + bucket);
        EXPECT_EQ(body["count"], bucket == buckets[0] ? 2 : 1);
        ++times[bucket];
    }
    for (const std::string& bucket : buckets) EXPECT_EQ(times[bucket], 1) << bucket;
    EXPECT_EQ(times.size(), buckets.size());
    EXPECT_EQ(receiver.failed(), 2);
    EXPECT_NE(logs.find("webhook 1 (" + origin + "): the new alert of bucket"), std::string::npos) << logs;
    EXPECT_NE(logs.find(": answered 500; again in "), std::string::npos) << logs;
    EXPECT_EQ(logs.find("receiver-private-body"), std::string::npos) << "no body in the log";
    EXPECT_EQ(logs.find("s3cret-pw"), std::string::npos) << "no password in the log";
}

INSTANTIATE_TEST_SUITE_P(Backends, AlertsTest, testing::ValuesIn(StoreBackends()));

// A webhook whose port takes connections and never answers: the other webhook has its alert
// while the first's send still waits, which ends at its bound, is logged and tried again.
TEST(Alerts, APortThatNeverAnswersIsBoundedLoggedAndRetriedAndStallsNothingElse) {
    const std::string dir = TestScratch().string();
    LoopbackSocket silent;
    ASSERT_EQ(listen(silent.fd(), 16), 0);
    Receiver receiver;
    receiver.Up(0);
    const std::string silentOrigin = "http://127.0.0.1:" + std::to_string(silent.port());
    ServeProcess server(
        ServeArgs("sqlite:" + dir + "/a.db", {"--webhook", silentOrigin + "/never", "--webhook",
                                              "http://127.0.0.1:" + std::to_string(receiver.port()) + "/ok",
                                              "--webhook-retry", "1", "--webhook-timeout", "20"}));
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string bucket = PostReport(server.port(), CollectReport(1, 0));
    ASSERT_FALSE(bucket.empty());
    ASSERT_TRUE(receiver.WaitFor(1)) << server.err();
    EXPECT_EQ(nlohmann::json::parse(receiver.arrivals()[0].body, nullptr, false)["bucket"], bucket);

    // The silent webhook's first send is still waiting for its answer.
    const int first = AcceptWithin(silent.fd(), std::chrono::seconds(60));
    ASSERT_GE(first, 0);
    size_t bodyAt = 0;
    const std::string request = ReadRequest(first, &bodyAt);
    EXPECT_EQ(request.rfind("POST /never ", 0), 0u) << request;
    pollfd open = {first, POLLIN, 0};
    EXPECT_EQ(poll(&open, 1, 0), 0) << "the sender gave up its connection before the other alert came";
    // Reports are taken meanwhile (of the same bucket: no other alert).
    EXPECT_EQ(PostReport(server.port(), CollectReport(2, 0)), bucket);
    // It ends at its bound (the sender closes it) and the same alert is tried again on a new
    // connection.
    const int again = AcceptWithin(silent.fd(), kArrivalBound);
    ASSERT_GE(again, 0) << "not tried again";
    const std::string retried = ReadRequest(again, &bodyAt);
    EXPECT_NE(retried.find("\"bucket\":\"" + bucket + "\""), std::string::npos) << retried;
    close(first);
    close(again);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.err().find("webhook 1 (" + silentOrigin + "): the new alert of bucket " + bucket +
                                ": no answer"),
              std::string::npos)
        << server.err();
}

}  // namespace
