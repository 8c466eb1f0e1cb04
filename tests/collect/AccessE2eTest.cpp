// Who may read: forwarded requests, trusted proxies, the start-up rules of tokens and addresses,
// the login's bounds and the session's CSRF token. The login in a browser is CollectLogin.py.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "CollectProcess.h"
#include "CollectReports.h"

namespace fs = std::filesystem;

namespace {

constexpr char kToken[] = "0123456789abcdef-access";

// A reverse proxy on loopback as nginx is set up in front of the collector: it appends the
// address of whoever connected to X-Forwarded-For and passes the request on.
class StandInProxy {
  public:
    explicit StandInProxy(int backend) : backend_(backend) {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Pass(req, res); });
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { Pass(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~StandInProxy() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

  private:
    void Pass(const httplib::Request& req, httplib::Response& res) {
        httplib::Headers headers;
        std::string forwarded;
        for (const auto& [name, value] : req.headers) {
            if (name == "X-Forwarded-For")
                forwarded += value + ", ";
            else if (name != "Host" && name != "Content-Length" && name.rfind("REMOTE_", 0) != 0 &&
                     name.rfind("LOCAL_", 0) != 0)
                headers.emplace(name, value);
        }
        headers.emplace("X-Forwarded-For", forwarded + req.remote_addr);
        httplib::Client client("127.0.0.1", backend_);
        client.set_read_timeout(30, 0);
        const httplib::Result result = req.method == "POST"
                                           ? client.Post(req.target.c_str(), headers, req.body,
                                                         req.get_header_value("Content-Type").c_str())
                                           : client.Get(req.target.c_str(), headers);
        res.status = result ? result->status : 502;
        if (!result) return;
        for (const auto& [name, value] : result->headers) {
            if (name != "Content-Length" && name != "Content-Type" && name != "Content-Encoding" &&
                name != "Transfer-Encoding" && name != "Connection" && name != "Keep-Alive")
                res.headers.emplace(name, value);
        }
        res.set_content(result->body, result->get_header_value("Content-Type").c_str());
    }

    int backend_, port_ = 0;
    httplib::Server server_;
    std::thread thread_;
};

class Access : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = TestScratch();
        db_ = "sqlite:" + (dir_ / "collect.db").string();
        std::ofstream(Path("token")) << kToken << "\n";
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // A request from a loopback address of the client's own (127.0.0.2, ...), through port.
    static httplib::Result From(const std::string& address, int port, const std::string& path,
                                const httplib::Headers& headers = {}, const std::string* body = nullptr) {
        httplib::Client client("127.0.0.1", port);
        client.set_interface(address);
        client.set_read_timeout(30, 0);
        return body ? client.Post(path.c_str(), headers, *body, "text/plain")
                    : client.Get(path.c_str(), headers);
    }
    static int Status(const httplib::Result& result) { return result ? result->status : 0; }

    fs::path dir_;
    std::string db_;
};

TEST_F(Access, StartIsRefusedForWeakTokensAndForOpenServersOffLoopback) {
    const std::string shortToken = Path("short"), control = Path("control"), nul = Path("nul");
    std::ofstream(shortToken) << "s3cret-token\n";
    std::ofstream(control) << "0123456789abcdef\x01zz\n";
    std::ofstream(nul, std::ios::binary) << std::string("0123456789abcdef\0zz\n", 20);
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--token-file", shortToken}, 2, "shorter than 16 characters"},
        {{"--token-file", control}, 2, "holds control bytes"},
        {{"--token-file", nul}, 2, "holds control bytes"},
        {{"--listen", "0.0.0.0:0"}, 1, "--open-read"},
        {{"--listen", "192.0.2.1:0"}, 1, "not a loopback address"},
        {{"--open-read", "--token-file", Path("token")}, 1, "--open-read lets anyone read"},
        {{"--trusted-proxy", "proxy.example"}, 1, "--trusted-proxy needs an IP address"},
        {{"--users-file", Path("none")}, 2, "the users file cannot be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"serve", "--db", db_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ZkeRun run = RunZkeProgram(args, dir_.string());
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

TEST_F(Access, AForwardedRequestIsNeverALoopbackClient) {
    ServeProcess server({"--db", db_});
    ASSERT_GT(server.port(), 0) << server.err();
    StandInProxy proxy(server.port());
    EXPECT_EQ(Status(From("127.0.0.2", server.port(), "/api/buckets")), 200);
    EXPECT_EQ(Status(From("127.0.0.2", proxy.port(), "/api/buckets")), 403);
    EXPECT_EQ(Status(From("127.0.0.2", proxy.port(), "/")), 403);
    for (const char* header : {"Forwarded", "X-Forwarded-For", "X-Real-IP"}) {
        SCOPED_TRACE(header);
        EXPECT_EQ(Status(From("127.0.0.2", server.port(), "/api/buckets", {{header, "for=127.0.0.1"}})), 403);
    }
    // Told it may be read openly, the server lets forwarded clients read too.
    ServeProcess open({"--db", db_, "--open-read"});
    ASSERT_GT(open.port(), 0) << open.err();
    StandInProxy openProxy(open.port());
    EXPECT_EQ(Status(From("127.0.0.2", openProxy.port(), "/api/buckets")), 200);
}

TEST_F(Access, BehindATrustedProxyTheTokenReadsAndEachClientHasItsOwnLimit) {
    ServeProcess server({"--db", db_, "--token-file", Path("token"), "--trusted-proxy", "127.0.0.1",
                         "--rate-per-address", "3", "--rate-per-bucket", "1000"});
    ASSERT_GT(server.port(), 0) << server.err();
    StandInProxy proxy(server.port());
    EXPECT_EQ(Status(From("127.0.0.2", proxy.port(), "/api/buckets")), 401);
    EXPECT_EQ(Status(From("127.0.0.2", proxy.port(), "/api/buckets",
                          {{"Authorization", std::string("Bearer ") + kToken}})),
              200);

    // Three reports a minute from each client; the one who names another in its own
    // X-Forwarded-For is still counted by the address the proxy saw.
    int report = 0;
    const auto send = [&](const std::string& from, const httplib::Headers& headers = {}) {
        const std::string body = CollectReport(report++);
        return Status(From(from, proxy.port(), "/api/reports", headers, &body));
    };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send("127.0.0.2"), 201);
    EXPECT_EQ(send("127.0.0.2"), 429);
    EXPECT_EQ(send("127.0.0.2", {{"X-Forwarded-For", "127.0.0.9"}}), 429);
    EXPECT_EQ(send("127.0.0.3"), 201);

    // Forwarding headers from a peer that is not the proxy say nothing of the address: they
    // share the peer's limit.
    ServeProcess direct({"--db", db_, "--trusted-proxy", "192.0.2.7", "--rate-per-address", "1"});
    ASSERT_GT(direct.port(), 0) << direct.err();
    const std::string body = CollectReport(report++), other = CollectReport(report++);
    EXPECT_EQ(Status(From("127.0.0.4", direct.port(), "/api/reports", {{"X-Forwarded-For", "198.51.100.1"}},
                          &body)),
              201);
    EXPECT_EQ(Status(From("127.0.0.4", direct.port(), "/api/reports", {{"X-Forwarded-For", "198.51.100.2"}},
                          &other)),
              429);
}

// The cookie of a login, from its Set-Cookie.
std::string SessionOf(const httplib::Result& login) {
    const std::string cookie = login ? login->get_header_value("Set-Cookie") : "";
    return cookie.substr(0, cookie.find(';'));
}

TEST_F(Access, LoginsAreBoundedPerAddressAndASessionChangesNothingWithoutItsCsrfToken) {
    ServeProcess server({"--db", db_, "--token-file", Path("token"), "--trusted-proxy", "127.0.0.1",
                         "--symbols", Path("symbols")});
    ASSERT_GT(server.port(), 0) << server.err();
    StandInProxy proxy(server.port());
    const auto login = [&](const std::string& from, const std::string& password,
                           const httplib::Headers& headers = {}) {
        httplib::Client client("127.0.0.1", proxy.port());
        client.set_interface(from);
        return client.Post("/login", headers,
                           "password=" + httplib::detail::encode_query_param(password) + "&next=/",
                           "application/x-www-form-urlencoded");
    };
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Status(login("127.0.0.2", "wrong-wrong-wrong")), 401);
    // Past ten a minute even the right token is not tried, from that address only.
    const httplib::Result limited = login("127.0.0.2", kToken);
    EXPECT_EQ(Status(limited), 429);
    EXPECT_TRUE(limited && limited->has_header("Retry-After"));
    const httplib::Result good = login("127.0.0.3", kToken);
    ASSERT_EQ(Status(good), 303);
    EXPECT_EQ(good->get_header_value("Location"), "/");
    const std::string cookie = SessionOf(good);
    ASSERT_EQ(cookie.rfind("zke_session=", 0), 0u) << cookie;
    EXPECT_EQ(good->get_header_value("Set-Cookie").find("Secure"), std::string::npos);
    // The cookie is marked for HTTPS only when the trusted proxy says the browser spoke it.
    const httplib::Result tls = login("127.0.0.4", kToken, {{"X-Forwarded-Proto", "https"}});
    ASSERT_EQ(Status(tls), 303);
    EXPECT_NE(tls->get_header_value("Set-Cookie").find("; HttpOnly; SameSite=Strict; Secure"),
              std::string::npos)
        << tls->get_header_value("Set-Cookie");

    httplib::Client client("127.0.0.1", server.port());
    EXPECT_EQ(Status(client.Get("/api/buckets", {{"Cookie", cookie}})), 200);
    // The CSRF token is in the logout page's form only.
    const httplib::Result logoutPage = client.Get("/logout", {{"Cookie", cookie}});
    ASSERT_EQ(Status(logoutPage), 200);
    const size_t at = logoutPage->body.find("name=\"csrf\" value=\"");
    ASSERT_NE(at, std::string::npos);
    const std::string csrf = logoutPage->body.substr(at + 19, 64);

    // A change from the session: refused without the token, taken on to the route with it.
    const std::string pe = "not a PE file";
    EXPECT_EQ(Status(client.Put("/api/symbols/a.exe/1234ABCD1000/a.exe", {{"Cookie", cookie}}, pe,
                                "application/octet-stream")),
              403);
    EXPECT_EQ(
        Status(client.Put("/api/symbols/a.exe/1234ABCD1000/a.exe",
                          {{"Cookie", cookie}, {"X-CSRF-Token", csrf}}, pe, "application/octet-stream")),
        422);
    EXPECT_EQ(Status(client.Post("/logout", {{"Cookie", cookie}}, "csrf=" + std::string(64, 'a'),
                                 "application/x-www-form-urlencoded")),
              403);
    EXPECT_EQ(Status(client.Get("/api/buckets", {{"Cookie", cookie}})), 200);
    EXPECT_EQ(Status(client.Post("/logout", {{"Cookie", cookie}}, "csrf=" + csrf,
                                 "application/x-www-form-urlencoded")),
              303);
    EXPECT_EQ(Status(client.Get("/api/buckets", {{"Cookie", cookie}})), 401);

    // A cookie header of a megabyte gets an answer, and the server goes on.
    const httplib::Result huge = client.Get("/", {{"Cookie", "a=" + std::string(1 << 20, 'x')}});
    EXPECT_GE(Status(huge), 400);
    EXPECT_EQ(Status(client.Get("/healthz")), 200);
}

TEST_F(Access, UsersAddedToTheFileLogInByNameAndPassword) {
    const std::string users = Path("users");
    const ZkeRun tooShort =
        RunZkeProgram({"serve", "--add-user", "alice", "--users-file", users}, dir_.string(), "short\n");
    EXPECT_EQ(tooShort.status, 1) << tooShort.err;
    EXPECT_FALSE(fs::exists(users));
    for (const char* name : {"alice", "bob"}) {
        const ZkeRun added = RunZkeProgram({"serve", "--add-user", name, "--users-file", users},
                                           dir_.string(), std::string("pass-of-") + name + "-long\n");
        ASSERT_EQ(added.status, 0) << added.err;
    }
    const std::string text = ReadAll(users);
    EXPECT_EQ(text.find("pass-of"), std::string::npos) << "the file keeps hashes, not passwords";
    EXPECT_EQ(fs::status(users).permissions() & fs::perms::others_all, fs::perms::none);

    ServeProcess server({"--db", db_, "--users-file", users});
    ASSERT_GT(server.port(), 0) << server.err();
    httplib::Client client("127.0.0.1", server.port());
    const httplib::Result page = client.Get("/");
    ASSERT_EQ(Status(page), 401);
    EXPECT_NE(page->body.find("name=\"user\""), std::string::npos);
    const struct {
        const char* user;
        const char* password;
        int status;
    } cases[] = {{"alice", "pass-of-alice-long", 303},
                 {"bob", "pass-of-bob-long", 303},
                 {"alice", "pass-of-bob-long", 401},
                 {"carol", "pass-of-alice-long", 401}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.password);
        const httplib::Result login =
            client.Post("/login", std::string("user=") + c.user + "&password=" + c.password,
                        "application/x-www-form-urlencoded");
        EXPECT_EQ(Status(login), c.status);
        if (c.status == 303) {
            EXPECT_EQ(Status(client.Get("/", {{"Cookie", SessionOf(login)}})), 200);
        }
    }
}

}  // namespace
