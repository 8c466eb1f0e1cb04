#include "serve/ServeCommand.h"

#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "serve/Access.h"
#include "serve/ApiRoutes.h"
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

class CollectorServer : public httplib::Server {
  public:
    // Listens again on the bound socket, with the backlog given; false when that fails.
    bool SetBacklog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }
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
                  {"--connection-seconds", 3600, &s->connectionSeconds}};
    for (const auto& count : counts) {
        unsigned long value = 0;
        if (!args.Has(count.name)) continue;
        if (!ParseCount(args.Value(count.name), count.max, &value)) {
            *error = std::string(count.name) + " needs a number";
            return false;
        }
        *count.value = static_cast<unsigned>(value);
    }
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

}  // namespace

int RunServe(const ParsedArgs& args, const TextSink& out, const TextSink& err) {
    if (args.Has("--add-user")) return AddUserCommand(args, out, err);
    ServeSettings settings;
    std::string error;
    bool fileError = false;
    if (!ReadSettings(args, &settings, &error, &fileError)) {
        err("zke serve: " + error + "\n");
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
    // Every connection is a descriptor until the reaper or its worker closes it.
    rlimit files = {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    std::unique_ptr<ReportStore> store = OpenReportStore(settings.db, &error);
    if (!store) {
        err("zke serve: " + error + "\n");
        return kExitBadFile;
    }
    CollectorServer server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server.set_read_timeout(kReadTimeoutSeconds, 0);
    server.set_write_timeout(kReadTimeoutSeconds, 0);
    server.set_keep_alive_timeout(kReadTimeoutSeconds);
    // An answer is written in pieces (its head, then its body); with Nagle's algorithm the body
    // of each waits on a kept-alive connection for the delayed ACK of the head, 40 ms.
    server.set_tcp_nodelay(true);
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
        server.set_pre_routing_handler([&settings](const httplib::Request& req, httplib::Response& res) {
            return BoundBodies(settings, req, res);
        });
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
    ConnectionReaper reaper(port, settings.connectionSeconds == 0 ? 1 : settings.connectionSeconds);
    std::atomic<bool> stop{false};
    std::mutex retentionMutex;
    std::condition_variable retentionWake;
    std::thread retention;
    if (settings.keepDays > 0)
        retention = std::thread(RetentionLoop, store.get(), settings.keepDays, &stop, &retentionMutex,
                                &retentionWake, err);
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        stop = true;
        server.stop();
    });
    err("zke serve: listening on " + settings.host + ":" + std::to_string(port) + " (" + settings.db + ")\n");
    const bool listened = server.listen_after_bind();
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
