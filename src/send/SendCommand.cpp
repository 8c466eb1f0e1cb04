#include "send/SendCommand.h"

#include <algorithm>
#include <ctime>

#include "send/HttpPost.h"
#include "send/SendState.h"
#include "triage/Gzip.h"
#include "triage/LogReports.h"
#include "triage/ReportQueries.h"

namespace zkexhand {

namespace {

constexpr unsigned long kDefaultPerDay = 50;
// The bounds of one request, as the symbol-store client's: time in all, and the answer kept.
constexpr unsigned kRequestSeconds = 60;
constexpr uint64_t kAnswerBytes = 64 * 1024;

struct LogState {
    std::string log, path;
    SendState state;
};

struct Pending {
    size_t log;  // in the LogState list
    size_t number;
    uint64_t time;
    std::string when, key, bytes;
};

std::string Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char day[16];
    std::strftime(day, sizeof(day), "%Y-%m-%d", &local);
    return day;
}

// The reports of the log not yet marked; false when the log cannot be read.
bool CollectPending(const LogState& log, size_t index, std::vector<Pending>* pending, const TextSink& err) {
    std::string error;
    const bool read = ReadLog(
        log.log,
        [&](const LogEntry& entry) {
            // Damaged reports are not sent: the collector takes whole reports only.
            if (!entry.whole || entry.bytes.size() != entry.size) return;
            std::string key = ReportKey(entry.bytes);
            if (log.state.marks.count(key) != 0) return;
            pending->push_back({index, entry.number, TimeKey(entry.report.timeStamp),
                                IsoTime(entry.report.timeStamp), std::move(key), std::string(entry.bytes)});
        },
        &error);
    if (!read) err("zke send: " + error + "\n");
    return read;
}

enum class Outcome { kSent, kRefused, kStop };

// Sends one report; kStop when the server or the network says to stop for now.
Outcome SendOne(const std::string& url, const Pending& report, const LogState& log, long* retryAfter,
                const TextSink& err) {
    FetchLimits limits;
    limits.maxBytes = kAnswerBytes;
    limits.seconds = kRequestSeconds;
    const PostAnswer answer = HttpPost(url, GzipBytes(report.bytes), "text/plain", "gzip", limits);
    const std::string which = log.log + "#" + std::to_string(report.number);
    if (!answer.reached) {
        err("zke send: " + which + ": " + answer.error + "; it stays pending\n");
        return Outcome::kStop;
    }
    if (answer.status >= 200 && answer.status < 300) return Outcome::kSent;
    std::string reason = answer.body.substr(0, answer.body.find('\n'));
    if (answer.status >= 400 && answer.status < 500 && answer.status != 429) {
        err("zke send: " + which + ": refused (HTTP " + std::to_string(answer.status) + " " + reason + ")\n");
        return Outcome::kRefused;
    }
    err("zke send: " + which + ": HTTP " + std::to_string(answer.status) + "; it stays pending" +
        (answer.retryAfter >= 0 ? " (again in " + std::to_string(answer.retryAfter) + " s)" : "") + "\n");
    *retryAfter = answer.retryAfter;
    // A server that cannot take this report now takes none of the others either.
    return Outcome::kStop;
}

bool ParseLimit(const ParsedArgs& args, unsigned long* perDay) {
    *perDay = kDefaultPerDay;
    if (!args.Has("--max-per-day")) return true;
    const std::string text = args.Value("--max-per-day");
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *perDay = std::stoul(text);
    return true;
}

}  // namespace

int RunSend(const ParsedArgs& args, const std::vector<std::string>& logs, int logStatus, const TextSink& out,
            const TextSink& err) {
    std::string url = args.Value("--to");
    unsigned long perDay = 0;
    const bool dryRun = args.Has("--dry-run");
    if ((url.empty() && !dryRun) || !ParseLimit(args, &perDay) || (args.Has("--state") && logs.size() != 1)) {
        err(std::string("zke send: ") + (args.Has("--state") && logs.size() != 1
                                             ? "--state names the state of one log\n"
                                             : "send needs --to URL and a number for --max-per-day\n"));
        return kExitUsage;
    }
    while (!url.empty() && url.back() == '/') url.pop_back();
    const std::string intake = url + "/api/reports";
    int status = logStatus;
    const std::string today = Today();
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::vector<LogState> states;
    std::vector<Pending> pending;
    unsigned long sentToday = 0;
    for (const std::string& log : logs) {
        LogState state{log, args.Value("--state", log + ".sent"), {}};
        std::string problem;
        if (!LoadSendState(state.path, &state.state, &problem)) err("zke send: " + problem + "\n");
        if (state.state.day != today) {
            state.state.day = today;
            state.state.sentOnDay = 0;
        }
        sentToday += state.state.sentOnDay;
        states.push_back(std::move(state));
        if (!CollectPending(states.back(), states.size() - 1, &pending, err)) status = kExitBadFile;
    }
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Pending& a, const Pending& b) { return a.time > b.time; });
    size_t left = pending.size();
    bool stopped = false;
    for (const Pending& report : pending) {
        LogState& log = states[report.log];
        if (stopped || sentToday >= perDay || log.state.retryAfter > now) continue;
        if (dryRun) {
            out(log.log + "#" + std::to_string(report.number) + "  " + report.when + "  " +
                std::to_string(report.bytes.size()) + " bytes\n");
            ++sentToday;
            continue;
        }
        long retryAfter = -1;
        const Outcome outcome = SendOne(intake, report, log, &retryAfter, err);
        if (outcome == Outcome::kSent || outcome == Outcome::kRefused) {
            log.state.marks[report.key] = outcome == Outcome::kSent ? SendState::kSent : SendState::kRefused;
            if (outcome == Outcome::kSent) ++log.state.sentOnDay, ++sentToday;
            --left;
        }
        if (retryAfter >= 0) {
            // The server's wait holds for every log this run sends to it.
            for (LogState& each : states)
                each.state.retryAfter = static_cast<int64_t>(std::time(nullptr)) + retryAfter;
        }
        stopped = outcome == Outcome::kStop;
        for (LogState& each : states) {
            if (&each != &log && retryAfter < 0) continue;
            std::string error;
            if (!SaveSendState(each.path, each.state, &error)) {
                err("zke send: " + error + "\n");
                return kExitBadFile;
            }
        }
    }
    if (dryRun) return left > 0 ? kExitPending : status;
    if (left > 0) err("zke send: " + std::to_string(left) + " reports stay pending\n");
    return status != kExitSuccess ? status : left > 0 ? kExitPending : kExitSuccess;
}

}  // namespace zkexhand
