#include "serve/ServeCommand.h"

#include <httplib.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "cli/OptionsFile.h"
#include "serve/Access.h"
#include "serve/AlertSender.h"
#include "serve/ApiRoutes.h"
#include "serve/ConnectionBounds.h"
#include "serve/ConnectionReaper.h"
#include "serve/Dashboard.h"
#include "serve/IntakeRoute.h"
#include "serve/ReportStore.h"
#include "serve/ServeHttp.h"
#include "serve/SymbolUpload.h"

namespace zkexhand {

namespace {

// Worker threads: a connection holds one while it is read, so idle and slow clients are
// bounded by the read timeout and the connection time limit below, not by this count.
constexpr size_t kWorkers = 64;
constexpr time_t kReadTimeoutSeconds = 5;
// Connections the kernel completes before the accept thread takes them (it caps the number at
// net.core.somaxconn). The HTTP library listens with a backlog of 5, compiled into it: while
// the busy workers keep the accept thread from a processor, senders connecting at once overflow
// that queue, and the kernel resets connections it could not queue when their request arrives,
// so the sender sees its connection closed with no answer.
constexpr int kBacklog = 4096;
constexpr size_t kMinTokenLength = 16, kMinPasswordLength = 12;
// glibc gives each thread that allocates at once an arena of its own, up to eight a processor,
// and keeps what a large report freed in it: 64 workers held over 800 MB after a fuzzing run.
// A few arenas, and the freed memory handed back after each request with a large body.
constexpr int kArenas = 4;
constexpr uint64_t kTrimAfterBody = 256u << 10;

// The answer to a connection whose address has its share of the workers already.
std::string BusyAnswer() {
    const std::string body = "{\"error\":\"this address has too many requests under way\"}\n";
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
           "X-Content-Type-Options: nosniff\r\nRetry-After: 10\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Set by the logger, which the library calls on the worker's thread once an answer is written:
// true when the answer said Connection: close (a refusal whose body was not read). The library
// itself ends a connection only on the request's word.
thread_local bool tAnswerCloses = false;

// The HTTP library's task queue, which it deletes when it stops listening, in front of the
// server's own pool of workers, which lives until the connections parked are let go.
class WorkerQueue : public httplib::TaskQueue {
  public:
    explicit WorkerQueue(httplib::ThreadPool* pool) : pool_(pool) {}
    void enqueue(std::function<void()> fn) override { pool_->enqueue(std::move(fn)); }
    void shutdown() override {}

  private:
    httplib::ThreadPool* pool_;
};

class CollectorServer : public httplib::Server {
  public:
    explicit CollectorServer(const ConnectionLimits& limits)
        : bounds_(limits), pool_(kWorkers), idle_([this](std::shared_ptr<ServedConnection> c) {
              pool_.enqueue([this, c = std::move(c)] { Serve(c); });
          }) {
        new_task_queue = [this] { return new WorkerQueue(&pool_); };
        set_logger([](const httplib::Request&, const httplib::Response& res) {
            tAnswerCloses = res.get_header_value("Connection") == "close";
        });
    }
    ~CollectorServer() override { Finish(); }
    // Closes the parked connections and waits for the workers' requests; the server's routes
    // may be let go after it.
    void Finish() {
        if (finished_) return;
        finished_ = true;
        idle_.Stop();
        pool_.shutdown();
    }
    CollectorServer(const CollectorServer&) = delete;
    CollectorServer& operator=(const CollectorServer&) = delete;
    // Listens again on the bound socket, with the backlog given; false when that fails.
    bool SetBacklog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }
    const ConnectionBounds& bounds() const { return bounds_; }

  private:
    bool process_and_close_socket(socket_t sock) override {
        Serve(std::make_shared<ServedConnection>(sock, bounds_.limits(), read_timeout_sec_,
                                                 write_timeout_sec_, keep_alive_max_count_));
        return true;
    }

    // The library's connection loop, over one stream for the whole connection (pipelined
    // requests are answered in order) and with the bounds of each request. A connection with
    // nothing to read is parked until its next request starts, holding no worker and not
    // counted for its address.
    void Serve(std::shared_ptr<ServedConnection> c) {
        for (; c->left > 0 && is_running(); --c->left) {
            if (!c->stream.RequestReady()) {
                idle_.Park(std::move(c),
                           std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_));
                return;
            }
            if (!bounds_.Enter(c->address, c->fd) && !EnterOrWait(c)) return;
            c->stream.BeginRequest();
            bool closed = false;
            tAnswerCloses = false;
            const bool ok = process_request(c->stream, c->left == 1, closed, [](httplib::Request&) {});
            bounds_.Leave(c->address, c->fd);
            Resume(c->address);
            if (c->stream.BodyBytes() >= kTrimAfterBody) malloc_trim(0);
            if (!ok || closed) return;
            // A refusal that left its body unread: what the client still sends is read and
            // dropped a moment, or closing would reset the connection before it read the answer.
            if (tAnswerCloses) {
                Drain(c->fd);
                return;
            }
        }
    }

    // A request of an address that has its share of the workers waits, holding none, until one
    // of them ends (at most kAddressWaiters of an address, each kAddressWait at most), so that
    // a burst from one address is answered as its requests end; one that waited too long, or
    // finds the line full, is answered 503. True when it may go on after all: tried again under
    // the lock Resume takes after a request ends, so none waits for requests that have ended.
    bool EnterOrWait(std::shared_ptr<ServedConnection>& c) {
        {
            std::lock_guard<std::mutex> lock(waitMutex_);
            if (bounds_.Enter(c->address, c->fd)) return true;
            std::deque<Waiting>& line = waiting_[c->address];
            if (line.size() < kAddressWaiters) {
                line.push_back({std::move(c), std::chrono::steady_clock::now() + kAddressWait});
                return false;
            }
        }
        Refuse(*c);
        return false;
    }

    // Gives the next request that waits for the address a worker, and refuses those that waited
    // too long.
    void Resume(const std::string& address) {
        std::vector<std::shared_ptr<ServedConnection>> late;
        std::shared_ptr<ServedConnection> next;
        {
            std::lock_guard<std::mutex> lock(waitMutex_);
            const auto found = waiting_.find(address);
            if (found == waiting_.end()) return;
            const auto now = std::chrono::steady_clock::now();
            while (!found->second.empty() && !next) {
                Waiting w = std::move(found->second.front());
                found->second.pop_front();
                if (w.until < now)
                    late.push_back(std::move(w.connection));
                else
                    next = std::move(w.connection);
            }
            if (found->second.empty()) waiting_.erase(found);
        }
        if (next) pool_.enqueue([this, next] { Serve(next); });
        for (const auto& c : late) Refuse(*c);
    }

    static void Refuse(ServedConnection& c) {
        static const std::string busy = BusyAnswer();
        c.stream.write(busy.data(), busy.size());
        Drain(c.fd);
    }

    // Reads what the client goes on sending of its refused request for a moment, so that
    // closing with its bytes unread does not reset the connection before it read the answer; a
    // slow client ends this at once.
    static void Drain(int sock) {
        ::shutdown(sock, SHUT_WR);
        char block[16384];
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (size_t total = 0; total < (1u << 20) && std::chrono::steady_clock::now() < end;) {
            pollfd p = {sock, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) return;
            const ssize_t got = recv(sock, block, sizeof(block), 0);
            if (got <= 0) return;
            total += static_cast<size_t>(got);
        }
    }

    ConnectionBounds bounds_;
    struct Waiting {
        std::shared_ptr<ServedConnection> connection;
        std::chrono::steady_clock::time_point until;
    };
    static constexpr size_t kAddressWaiters = 1024;
    static constexpr auto kAddressWait = std::chrono::seconds(20);

    httplib::ThreadPool pool_;
    IdleConnections idle_;
    std::mutex waitMutex_;
    std::map<std::string, std::deque<Waiting>> waiting_;
    bool finished_ = false;
};

bool ParseCount(const std::string& text, unsigned long max, unsigned long* value) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::stoul(text);
    return *value <= max;
}

bool ReadToken(const std::string& path, std::string* token, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = path + ": the token file cannot be opened";
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    *token = text.str();
    while (!token->empty() && (token->back() == '\n' || token->back() == '\r' || token->back() == ' '))
        token->pop_back();
    if (token->empty() || token->find_first_of(" \t\r\n") != std::string::npos) {
        *error = path + ": the token file " + (token->empty() ? "is empty" : "holds more than one word");
        return false;
    }
    if (token->size() < kMinTokenLength || std::any_of(token->begin(), token->end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) {
        *error = path + ": the token " +
                 (token->size() < kMinTokenLength
                      ? "is shorter than " + std::to_string(kMinTokenLength) + " characters"
                      : "holds control bytes") +
                 " (openssl rand -hex 32 makes a good one)";
        return false;
    }
    return true;
}

bool IsLoopbackHost(const std::string& host) {
    return host == "localhost" || IsLoopbackAddress(host);
}

// zke serve --add-user NAME --users-file FILE: the password is the first line of standard input.
int AddUserCommand(const ParsedArgs& args, const TextSink& out, const TextSink& err) {
    const std::string name = args.Value("--add-user"), path = args.Value("--users-file");
    if (path.empty() || !IsUserName(name)) {
        err(std::string("zke serve: ") +
            (path.empty() ? "--add-user needs --users-file FILE"
                          : "a user's name is letters, digits and ._@-") +
            "\n");
        return kExitUsage;
    }
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.size() < kMinPasswordLength) {
        err("zke serve: the password (the first line of standard input) needs " +
            std::to_string(kMinPasswordLength) + " characters at least\n");
        return kExitUsage;
    }
    std::string error;
    if (!AddUser(path, name, password, &error)) {
        err("zke serve: " + error + "\n");
        return kExitBadFile;
    }
    out("zke serve: " + name + " may log in (" + path + ")\n");
    return kExitSuccess;
}

// Fills settings from the options; false with *error for a usage error, *fileError for a file.
bool ReadSettings(const ParsedArgs& args, ServeSettings* s, std::string* error, bool* fileError) {
    s->db = args.Value("--db", s->db);
    if (args.Has("--listen")) {
        const std::string listen = args.Value("--listen");
        const size_t colon = listen.rfind(':');
        unsigned long port = 0;
        if (colon == std::string::npos || colon == 0 || !ParseCount(listen.substr(colon + 1), 65535, &port)) {
            *error = "--listen needs HOST:PORT";
            return false;
        }
        s->host = listen.substr(0, colon);
        if (s->host.size() > 2 && s->host.front() == '[' && s->host.back() == ']')
            s->host = s->host.substr(1, s->host.size() - 2);
        s->port = static_cast<int>(port);
    }
    s->symbols = args.Value("--symbols");
    s->prepare.keepPrivate = args.Has("--keep-private");
    const struct {
        const char* name;
        unsigned long max;
        unsigned* value;
    } counts[] = {{"--keep-days", 100000, &s->keepDays},
                  {"--rate-per-address", 1000000, &s->ratePerAddress},
                  {"--rate-per-bucket", 1000000, &s->ratePerBucket},
                  {"--connection-seconds", 3600, &s->connectionSeconds},
                  {"--address-requests", 100000, &s->connectionsPerAddress},
                  {"--spike-factor", 100000, &s->alerts.spikeFactor},
                  {"--webhook-retry", 86400, &s->alerts.retrySeconds},
                  {"--webhook-give-up", 30 * 86400, &s->alerts.giveUpSeconds},
                  {"--webhook-timeout", 600, &s->alerts.timeoutSeconds}};
    for (const auto& count : counts) {
        unsigned long value = 0;
        if (!args.Has(count.name)) continue;
        if (!ParseCount(args.Value(count.name), count.max, &value)) {
            *error = std::string(count.name) + " needs a number";
            return false;
        }
        *count.value = static_cast<unsigned>(value);
    }
    if (!ReadAlertSettings(args, &s->alerts, error)) return false;
    if (args.Has("--max-size")) {
        unsigned long value = 0;
        if (!ParseCount(args.Value("--max-size"), 1u << 30, &value) || value == 0) {
            *error = "--max-size needs a number of bytes";
            return false;
        }
        s->maxReport = value;
    }
    if (args.Has("--max-symbol-size")) {
        unsigned long value = 0;
        if (!ParseCount(args.Value("--max-symbol-size"), 4000000000ul, &value) || value == 0) {
            *error = "--max-symbol-size needs a number of bytes";
            return false;
        }
        s->maxSymbolFile = value;
    }
    if (args.Has("--token-file") && !ReadToken(args.Value("--token-file"), &s->token, error)) {
        *fileError = true;
        return false;
    }
    for (const std::string& proxy : args.Values("--trusted-proxy")) {
        std::string address;
        if (!CanonicalAddress(proxy, &address)) {
            *error = "--trusted-proxy needs an IP address, not " + proxy;
            return false;
        }
        s->trustedProxies.push_back(address);
    }
    std::map<std::string, std::string> users;
    if (args.Has("--users-file")) {
        if (ReadUsers(args.Value("--users-file"), &users, error) && users.empty())
            *error = args.Value("--users-file") + ": the users file names no user (zke serve --add-user)";
        if (users.empty()) {
            *fileError = true;
            return false;
        }
    }
    s->openRead = args.Has("--open-read");
    const bool restricted = !s->token.empty() || !users.empty();
    if (s->openRead && restricted) {
        *error = "--open-read lets anyone read: it goes with neither --token-file nor --users-file";
        return false;
    }
    if (!restricted && !s->openRead && !IsLoopbackHost(s->host)) {
        *error =
            "listening on " + s->host +
            ", which is not a loopback address, needs --token-file or --users-file, or --open-read to let "
            "anyone read every report";
        return false;
    }
    if (restricted) s->logins = std::make_shared<Logins>(s->token, std::move(users));
    return true;
}

// Removes old texts now and then every hour until stop.
void RetentionLoop(ReportStore* store, unsigned days, std::atomic<bool>* stop, std::mutex* mutex,
                   std::condition_variable* wake, const TextSink& err) {
    std::unique_lock<std::mutex> lock(*mutex);
    while (!stop->load()) {
        int64_t pruned = 0;
        const int64_t before = static_cast<int64_t>(std::time(nullptr)) - int64_t(days) * 86400;
        if (!store->Prune(before, &pruned))
            err("zke serve: retention: " + store->LastError() + "\n");
        else if (pruned > 0)
            err("zke serve: retention removed the text of " + std::to_string(pruned) + " reports\n");
        wake->wait_for(lock, std::chrono::hours(1), [&] { return stop->load(); });
    }
}

// The command line over the options file of --config, which may give every other option of the
// table but --add-user, a command of its own.
bool ReadServeOptions(const ParsedArgs& commandLine, ParsedArgs* args, std::string* error) {
    *args = commandLine;
    if (!commandLine.Has("--config")) return true;
    std::vector<OptionDef> defs = ServeCommand().options;
    defs.erase(std::remove_if(defs.begin(), defs.end(),
                              [](const OptionDef& d) {
                                  return std::string(d.name) == "--config" ||
                                         std::string(d.name) == "--add-user";
                              }),
               defs.end());
    ParsedArgs file;
    if (!ReadOptionsFile(commandLine.Value("--config"), defs, &file, error)) return false;
    *args = OverrideOptions(std::move(file), commandLine);
    return true;
}

// A setting's error begins with its option ("--listen needs HOST:PORT") or with the file it
// names ("/etc/zke/token: ..."); one the options file gave is led by that file's line.
std::string AtItsLine(const ParsedArgs& args, const std::string& error) {
    for (const auto& option : args.lines) {
        const std::vector<std::string>& values = args.options.at(option.first);
        if (error.compare(0, option.first.size() + 1, option.first + " ") == 0) {
            for (const std::string& value : values)
                if (!value.empty() && error.find(value) != std::string::npos)
                    return args.Line(option.first, value) + ": " + error;
            return args.Line(option.first) + ": " + error;
        }
        for (const std::string& value : values)
            if (!value.empty() && error.compare(0, value.size() + 1, value + ":") == 0)
                return args.Line(option.first, value) + ": " + error;
    }
    return error;
}

// What the log may say of a database: a password in its URI (user:PASSWORD@ or a password=
// parameter) is left out.
std::string ShownDatabase(std::string db) {
    const size_t scheme = db.find("://");
    if (scheme == std::string::npos) return db;
    const size_t at = db.find('@', scheme + 3), colon = db.find(':', scheme + 3);
    if (at != std::string::npos && colon < at) db.replace(colon + 1, at - colon - 1, "***");
    for (size_t p = db.find("password=", scheme); p != std::string::npos; p = db.find("password=", p + 1)) {
        if (db[p - 1] != '?' && db[p - 1] != '&') continue;
        const size_t value = p + 9;
        db.replace(value, std::min(db.find('&', value), db.size()) - value, "***");
    }
    return db;
}

}  // namespace

int RunServe(const ParsedArgs& commandLine, const TextSink& out, const TextSink& err) {
    ParsedArgs args;
    std::string error;
    if (!ReadServeOptions(commandLine, &args, &error)) {
        err("zke serve: " + error + "\n");
        return kExitBadFile;
    }
    if (args.Has("--add-user")) return AddUserCommand(args, out, err);
    mallopt(M_ARENA_MAX, kArenas);
    ServeSettings settings;
    bool fileError = false;
    if (!ReadSettings(args, &settings, &error, &fileError)) {
        err("zke serve: " + AtItsLine(args, error) + "\n");
        return fileError ? kExitBadFile : kExitUsage;
    }
    // SIGINT and SIGTERM are taken by one thread that stops the server; every other thread,
    // the store's among them, is started with them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that goes away between two writes of its answer must fail the second with EPIPE,
    // not end the server: the HTTP library writes without MSG_NOSIGNAL. Its server's constructor
    // ignores SIGPIPE too, a side effect of a library this server does not rely on.
    signal(SIGPIPE, SIG_IGN);
    // A file size limit (ulimit -f) fails the database's write, which answers 503; the signal
    // it also sends would end the server.
    signal(SIGXFSZ, SIG_IGN);
    // Every connection is a descriptor until the reaper or its worker closes it.
    rlimit files = {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    std::unique_ptr<ReportStore> store = OpenReportStore(settings.db, &error);
    if (!store) {
        // A database it does not know is named in the error.
        const std::string shown = ShownDatabase(settings.db);
        for (size_t at = error.find(settings.db); at != std::string::npos;
             at = error.find(settings.db, at + shown.size()))
            error.replace(at, settings.db.size(), shown);
        err("zke serve: " + error + "\n");
        return kExitBadFile;
    }
    store->SetHealthLog([&err](const std::string& line) { err("zke serve: " + line + "\n"); });
    ConnectionLimits limits;
    limits.perAddress = settings.connectionsPerAddress;
    limits.headSeconds = std::min(limits.headSeconds, std::max(1u, settings.connectionSeconds));
    CollectorServer server(limits);
    server.set_read_timeout(kReadTimeoutSeconds, 0);
    server.set_write_timeout(kReadTimeoutSeconds, 0);
    server.set_keep_alive_timeout(kReadTimeoutSeconds);
    // An answer is written in pieces (its head, then its body); with Nagle's algorithm the body
    // of each waits on a kept-alive connection for the delayed ACK of the head, 40 ms.
    server.set_tcp_nodelay(true);
    // A browser takes no answer's type for another (a report's text as a page).
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
    server.set_pre_routing_handler([&settings](const httplib::Request& req, httplib::Response& res) {
        return CheckFraming(req, res) ? BoundBodies(settings, req, res)
                                      : httplib::Server::HandlerResponse::Handled;
    });
    // Every 503 says when to come again (a sender waits that long).
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 503 && !res.has_header("Retry-After")) res.set_header("Retry-After", "30");
    });
    server.set_payload_max_length(MaxReportBody(settings));
    std::unique_ptr<Regrouper> regrouper;
    if (!settings.symbols.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(settings.symbols, ec);
        if (ec || !std::filesystem::is_directory(settings.symbols)) {
            err("zke serve: " + settings.symbols + ": the symbol store is not a folder that can be made\n");
            return kExitBadFile;
        }
        regrouper = std::make_unique<Regrouper>(settings.symbols, settings.prepare.frames, store.get(), err);
        // A symbol file is the largest body taken; every other stays within a report's bound.
        server.set_payload_max_length(std::max<uint64_t>(MaxReportBody(settings), settings.maxSymbolFile));
    }
    // Before intake begins, so that no bucket holds reports signed by two versions' rules. The
    // symbolizer is let go after it: a regrouping by new symbols waits for every holder.
    {
        const std::shared_ptr<SharedSymbolizer> symbolizer = regrouper ? regrouper->Current() : nullptr;
        if (!RegroupOlderSignatures(store.get(), settings.prepare.frames,
                                    symbolizer ? symbolizer->AsAnnotator() : Annotator(), err, &error)) {
            err("zke serve: regrouping the stored reports: " + error + "\n");
            return kExitBadFile;
        }
    }
    AddIntakeRoute(server, settings, store.get(), regrouper.get());
    AddApiRoutes(server, settings, store.get());
    AddSymbolRoutes(server, settings, regrouper.get());
    AddDashboardRoutes(server, settings, store.get(), regrouper.get());
    int port = settings.port;
    const bool bound = port == 0 ? (port = server.bind_to_any_port(settings.host)) > 0
                                 : server.bind_to_port(settings.host, port);
    if (!bound || !server.SetBacklog(kBacklog)) {
        err("zke serve: cannot listen on " + settings.host + ":" + std::to_string(settings.port) + "\n");
        return kExitBadFile;
    }
    AlertSender alerts(store.get(), settings.alerts, err);
    ConnectionReaper reaper(port, settings.connectionSeconds == 0 ? 1 : settings.connectionSeconds,
                            [&server](int fd) { return server.bounds().Serving(fd); });
    std::atomic<bool> stop{false};
    std::mutex retentionMutex;
    std::condition_variable retentionWake;
    std::thread retention;
    if (settings.keepDays > 0)
        retention = std::thread(RetentionLoop, store.get(), settings.keepDays, &stop, &retentionMutex,
                                &retentionWake, err);
    std::atomic<bool> listenEnded{false};
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        stop = true;
        // The library's stop does nothing before its loop runs: a signal that comes right after
        // the line below would be lost, and the server would run on.
        while (!server.is_running() && !listenEnded)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server.stop();
    });
    err("zke serve: listening on " + settings.host + ":" + std::to_string(port) + " (" +
        ShownDatabase(settings.db) + ")\n");
    const bool listened = server.listen_after_bind();
    listenEnded = true;
    server.Finish();
    // The signal ends the stopper's sigwait, which has it blocked; it terminates nothing.
    // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
    if (!stop.exchange(true)) pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    {
        std::lock_guard<std::mutex> lock(retentionMutex);
        retentionWake.notify_all();
    }
    if (retention.joinable()) retention.join();
    err("zke serve: stopped\n");
    return listened ? kExitSuccess : kExitBadFile;
}

}  // namespace zkexhand
