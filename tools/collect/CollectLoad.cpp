// The collector's load: reports of a log POSTed by concurrent senders, gzip-compressed, one
// report a request, each sender keeping its connection open from one report to the next as a
// sender of many reports does (the server closes it after a few requests; a new one follows).
//   CollectLoad LOG SENDERS URL...   (the senders take the servers in turn)
// Prints the reports per second and the answers by status.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ReportFormat.h"
#include "triage/Gzip.h"

using namespace zkexhand;

namespace {

std::vector<std::string> SplitReports(const std::string& log) {
    const std::string separator(kReportSeparator.text);
    std::vector<std::string> reports;
    for (size_t at = log.find(separator); at != std::string::npos;) {
        const size_t next = log.find(separator, at + 1);
        reports.push_back(log.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return reports;
}

struct Server {
    std::string host;
    int port;
};

bool ParseUrl(const std::string& url, Server* server) {
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return false;
    const size_t colon = url.rfind(':');
    if (colon < scheme.size()) return false;
    server->host = url.substr(scheme.size(), colon - scheme.size());
    server->port = std::atoi(url.c_str() + colon + 1);
    return server->port > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: CollectLoad LOG SENDERS URL...\n");
        return 1;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::vector<std::string> reports = SplitReports(text.str());
    const int senders = std::atoi(argv[2]);
    std::vector<Server> servers(static_cast<size_t>(argc - 3));
    for (int i = 3; i < argc; ++i) {
        if (!ParseUrl(argv[i], &servers[static_cast<size_t>(i - 3)])) {
            std::fprintf(stderr, "CollectLoad: not http://HOST:PORT: %s\n", argv[i]);
            return 1;
        }
    }
    if (reports.empty() || senders <= 0) {
        std::fprintf(stderr, "CollectLoad: no reports in %s, or no senders\n", argv[1]);
        return 1;
    }
    // Compressed before the clock starts: what is measured is the servers' intake.
    std::vector<std::string> bodies;
    bodies.reserve(reports.size());
    for (const std::string& report : reports) bodies.push_back(GzipBytes(report));

    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::map<int, size_t> statuses;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            const Server& server = servers[static_cast<size_t>(t) % servers.size()];
            std::map<int, size_t> mine;
            httplib::Client client(server.host, server.port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            client.set_connection_timeout(30, 0);
            client.set_read_timeout(30, 0);
            const httplib::Headers headers = {{"Content-Encoding", "gzip"}};
            for (size_t i; (i = next++) < bodies.size();) {
                const httplib::Result result = client.Post("/api/reports", headers, bodies[i], "text/plain");
                // A failed request counts under its error, as a negative status.
                ++mine[result ? result->status : -static_cast<int>(result.error())];
            }
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& [status, count] : mine) statuses[status] += count;
        });
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu reports by %d senders to %zu server(s) in %.2f s: %.0f reports/s;", bodies.size(),
                senders, servers.size(), seconds, static_cast<double>(bodies.size()) / seconds);
    for (const auto& [status, count] : statuses)
        std::printf(" %s %zu",
                    (status < 0 ? "failed (" + httplib::to_string(static_cast<httplib::Error>(-status)) + ")"
                                : "HTTP " + std::to_string(status))
                        .c_str(),
                    count);
    std::printf("\n");
    return statuses.size() == 1 && statuses.count(201) == 1 ? 0 : 2;
}
