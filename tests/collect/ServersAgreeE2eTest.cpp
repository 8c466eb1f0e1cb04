#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "CollectProcess.h"
#include "CollectReports.h"
#include "PostgresCluster.h"
#include "image/TestImage.h"

namespace fs = std::filesystem;
using nlohmann::json;

// Several servers on one PostgreSQL database and one symbol folder: a file put to one of them
// is taken by all, and the buckets' counts stay exact while some take reports and another
// regroups. The reports are CollectReport's, whose frames lie in Host.exe: without its file a
// bucket a faulting address, with it (and its map) one bucket, the functions named.

namespace {

constexpr char kToken[] = "s3cret-token-0123";
using Clock = std::chrono::steady_clock;

// Host.exe as the reports name it (code id 5F3A1B2C12000): image base 0x400000, its code at
// RVA 0x1000; the map names the two functions the reports' frames lie in.
std::string HostImage() {
    std::vector<uint8_t> text(0x600, 0xCC);
    const uint8_t code[] = {0x8B, 0x40, 0x04, 0x83, 0x28, 0x05, 0xC3};
    std::copy(std::begin(code), std::end(code), text.begin() + 0x5B0);
    text[0x5C5] = 0xC3;
    TestImage image;
    image.Put32(TestImage::kOptionalOffset + 28, 0x400000);
    image.AddSection(0x1000, 0x400, text);
    image.Put32(TestImage::kNtOffset + 8, 0x5F3A1B2C);
    image.Put32(TestImage::kOptionalOffset + 56, 0x12000);  // SizeOfImage
    return std::string(image.Bytes().begin(), image.Bytes().end());
}
const char kMap[] =
    "                0x004015b0                ApplyDiscount\n"
    "                0x004015c0                Caller\n";

const std::vector<std::string> kOpenRates = {"--rate-per-address", "1000000", "--rate-per-bucket", "1000000"};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

json Get(const ServeProcess& server, const std::string& path) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(30, 0);
    const httplib::Result result =
        client.Get(path.c_str(), {{"Authorization", std::string("Bearer ") + kToken}});
    if (!result || result->status != 200) return json();
    return json::parse(result->body, nullptr, false);
}

// The server's buckets: id and count, in its order.
std::vector<std::pair<std::string, int64_t>> Buckets(const ServeProcess& server) {
    std::vector<std::pair<std::string, int64_t>> buckets;
    const json list = Get(server, "/api/buckets");
    if (!list.is_object()) return buckets;
    for (const json& b : list["buckets"])
        buckets.emplace_back(b["id"].get<std::string>(), b["count"].get<int64_t>());
    return buckets;
}

// True once the server's last regrouping ended and it has made at least passes of them.
bool Regrouped(const ServeProcess& server, int passes) {
    const json status = Get(server, "/api/symbols");
    return status.is_object() && !status["regrouping"].get<bool>() && status["passes"].get<int>() >= passes;
}

class ServersAgree : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = TestScratch();
        std::ofstream(Path("token")) << kToken << "\n";
        std::ofstream(Path("Host.exe"), std::ios::binary) << HostImage();
        std::ofstream(Path("Host.map"), std::ios::binary) << kMap;
        const ZkeRun filed = RunZkeProgram(
            {"store", "add", Path("Host.exe"), Path("Host.map"), "--store", Path("desk")}, dir_.string());
        ASSERT_EQ(filed.status, 0) << filed.err;
        std::istringstream paths(filed.out);
        std::string path;
        while (std::getline(paths, path))
            files_.emplace_back(path, Path(path.find(".map") != std::string::npos ? "Host.map" : "Host.exe"));
        ASSERT_EQ(files_.size(), 2u) << filed.out;
        std::string error;
        // A short folder: the socket's path must fit in 107 bytes.
        ASSERT_TRUE(cluster_.Start(
            fs::path(ZKE_COLLECT_SCRATCH) /
                ("pg-" +
                 std::string(testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 6)),
            &error))
            << error;
        ASSERT_TRUE(cluster_.CreateDatabase("agree", &error)) << error;
    }
    void TearDown() override { cluster_.Stop(); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::vector<std::string> Server(bool symbols) const {
        std::vector<std::string> args =
            With({"--db", cluster_.Uri("agree"), "--token-file", Path("token")}, kOpenRates);
        if (symbols) args = With(args, {"--symbols", Path("symbols")});
        return args;
    }
    // count reports from first on, a bucket each of buckets faulting addresses, in a log of name.
    std::string Log(const std::string& name, int first, int count, int buckets) const {
        std::ofstream file(Path(name), std::ios::binary);
        for (int i = first; i < first + count; ++i) file << CollectReport(i, i % buckets);
        return Path(name);
    }
    // Puts the host's files to the server, the executable first.
    void Upload(const ServeProcess& server) const {
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(30, 0);
        for (const auto& [path, file] : files_) {
            std::ifstream in(file, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const httplib::Result put = client.Put(("/api/symbols/" + path).c_str(),
                                                   {{"Authorization", std::string("Bearer ") + kToken}},
                                                   bytes, "application/octet-stream");
            ASSERT_TRUE(put);
            ASSERT_EQ(put->status, 201) << path << ": " << put->body;
        }
    }

    fs::path dir_;
    std::vector<std::pair<std::string, std::string>> files_;  // store path, file
    PostgresCluster cluster_;
};

TEST_F(ServersAgree, AFilePutToOneServerIsTakenByTheOtherWithinSeconds) {
    ServeProcess one(Server(true)), two(Server(true));
    ASSERT_GT(one.port(), 0) << one.err();
    ASSERT_GT(two.port(), 0) << two.err();
    ASSERT_EQ(RunZkeProgram({"send", Log("A.ZKE", 0, 60, 6), "--to", one.url(), "--max-per-day", "1000"},
                            dir_.string())
                  .status,
              0);
    const auto before = Buckets(one);
    ASSERT_EQ(before.size(), 6u) << "a bucket an address without the symbols";
    EXPECT_EQ(Buckets(two), before);

    Upload(one);
    const auto uploaded = Clock::now();
    while (
        Clock::now() - uploaded < std::chrono::seconds(10) &&
        !(Regrouped(one, 1) && Regrouped(two, 1) && Buckets(one).size() == 1 && Buckets(two) == Buckets(one)))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto after = Buckets(two);
    ASSERT_EQ(after.size(), 1u) << "within 10 s of the upload: " << Get(two, "/api/symbols");
    EXPECT_EQ(after[0].second, 60);
    EXPECT_EQ(Buckets(one), after);
    EXPECT_TRUE(Regrouped(two, 1)) << "the server that took no upload regrouped by the files too";

    // The other server signs what it takes now with the files: a report of a seventh address
    // joins the bucket of the others at once.
    ASSERT_EQ(RunZkeProgram({"send", Log("B.ZKE", 1000, 1, 1000), "--to", two.url()}, dir_.string()).status,
              0);
    EXPECT_EQ(Buckets(two), (std::vector<std::pair<std::string, int64_t>>{{after[0].first, 61}}));
    EXPECT_EQ(one.Stop(), 0);
    EXPECT_EQ(two.Stop(), 0);
}

// Each bucket's count in its summary against its reports, read in the database itself.
std::map<std::string, std::pair<int64_t, int64_t>> Counts(const std::string& uri) {
    std::map<std::string, std::pair<int64_t, int64_t>> counts;
    PGconn* db = PQconnectdb(uri.c_str());
    PGresult* result = PQexec(
        db, "SELECT b.id, b.count, (SELECT COUNT(*) FROM reports r WHERE r.bucket = b.id) FROM buckets b");
    for (int i = 0; PQresultStatus(result) == PGRES_TUPLES_OK && i < PQntuples(result); ++i)
        counts[PQgetvalue(result, i, 0)] = {std::stoll(PQgetvalue(result, i, 1)),
                                            std::stoll(PQgetvalue(result, i, 2))};
    PQclear(result);
    PQfinish(db);
    return counts;
}

TEST_F(ServersAgree, CountsStayExactWhileTwoServersTakeReportsAndAThirdRegroups) {
    // The two that take reports keep no symbols: their reports go to the buckets of the
    // addresses, from which the third's regroupings move them, recounting the buckets the
    // two count into.
    ServeProcess a(Server(false)), b(Server(false)), c(Server(true));
    ASSERT_GT(a.port(), 0) << a.err();
    ASSERT_GT(b.port(), 0) << b.err();
    ASSERT_GT(c.port(), 0) << c.err();
    // Senders a few at a time to each, every report of one address: one bucket's row, which
    // each insert counts into and each regrouping page recounts.
    constexpr int kSenders = 4, kEach = 2500;
    std::vector<pid_t> senders;
    for (int i = 0; i < 2 * kSenders; ++i) {
        const std::string log = Log("S" + std::to_string(i) + ".ZKE", i * kEach, kEach, 1);
        senders.push_back(
            SpawnZke({"send", log, "--to", (i % 2 ? b : a).url(), "--max-per-day", "100000"}, -1, -1));
    }
    std::map<pid_t, int> exited;
    const auto sending = [&](pid_t pid) {
        int status = 0;
        if (exited.count(pid) == 0 && waitpid(pid, &status, WNOHANG) == pid) exited[pid] = status;
        return exited.count(pid) == 0;
    };
    // Regroupings one after another while the reports come, the first one begun while every
    // sender still sends.
    int passes = 0;
    bool besideIntake = false;
    for (bool more = true; more;) {
        Upload(c);
        if (passes == 0) besideIntake = std::all_of(senders.begin(), senders.end(), sending);
        ++passes;
        const auto start = Clock::now();
        while (!Regrouped(c, passes) && Clock::now() - start < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(Regrouped(c, passes)) << Get(c, "/api/symbols");
        more = false;
        for (const pid_t sender : senders) more = sending(sender) || more;
    }
    for (const pid_t sender : senders)
        EXPECT_TRUE(WIFEXITED(exited[sender]) && WEXITSTATUS(exited[sender]) == 0) << exited[sender];
    EXPECT_TRUE(besideIntake) << "the regrouping began beside the intake";
    const auto counts = Counts(cluster_.Uri("agree"));
    int64_t total = 0;
    for (const auto& [bucket, count] : counts) {
        EXPECT_EQ(count.first, count.second) << "bucket " << bucket << ": its summary against its reports";
        total += count.first;
    }
    EXPECT_EQ(total, 2 * kSenders * kEach);
    EXPECT_EQ(a.Stop(), 0);
    EXPECT_EQ(b.Stop(), 0);
    EXPECT_EQ(c.Stop(), 0);
}

}  // namespace
