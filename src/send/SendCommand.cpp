#include "send/SendCommand.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <set>

#include "send/CollectorAnswer.h"
#include "send/FileLock.h"
#include "send/HttpPost.h"
#include "send/InstallationId.h"
#include "send/SendState.h"
#include "send/SessionBatch.h"
#include "triage/Gzip.h"
#include "triage/LogReports.h"
#include "triage/ReportQueries.h"
#include "triage/Sha256.h"

namespace zkexhand {

namespace {

constexpr unsigned long kDefaultPerDay = 50;
// The bounds of one request, as the symbol-store client's: time in all, and the answer kept.
constexpr unsigned kRequestSeconds = 60;
constexpr uint64_t kAnswerBytes = 64 * 1024;
// How long a run waits for another zke send of the same log: about what a few reports take
// to go to a server that answers.
constexpr unsigned kStateLockWaitMs = 20000;
// How long a run waits for a report under way to end before it leaves that report for the
// next run: a report takes a few seconds at most, and the application waits for its sender.
constexpr unsigned kWriterWaitMs = 3000;
// Where the writers' lock cannot be seen, an unfinished last report is taken for one whose
// writer died once the log has not changed for this long: far past the longest a report takes.
constexpr auto kQuietTime = std::chrono::minutes(10);

struct LogState {
    std::string log, path;
    std::string installation;  // empty when none could be had: its sessions stay
    SendState state;
    FileLock lock;  // the state's, held for the whole run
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

std::string Which(const LogState& log, size_t number) {
    return log.log + "#" + std::to_string(number);
}

// Whether the log has not changed for kQuietTime.
bool LongQuiet(const std::string& path) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(path, ec);
    return !ec && std::filesystem::file_time_type::clock::now() - written > kQuietTime;
}

// The reports of the log not yet marked; false when the log cannot be read. The last report,
// when it has no closing line, may still be being written: it goes only when no writer can be
// at it (the writers' lock is held, or the log has long been quiet); it is counted in *held
// otherwise. Marks of reports the log no longer holds are dropped.
bool CollectPending(LogState& log, size_t index, std::vector<Pending>* pending, size_t* held,
                    const TextSink& err) {
    std::error_code ec;
    if (log.log != "-" && !std::filesystem::exists(log.log, ec)) {
        err("zke send: " + log.log + ": no such log; nothing is sent from it\n");
        return false;
    }
    std::string error;
    std::set<std::string> present;
    const size_t first = pending->size();
    bool lastUnfinished = false;
    FileLock writers;
    const FileLock::Result writersLock = writers.LockLogWriters(log.log, kWriterWaitMs);
    const bool read = ReadLog(
        log.log,
        [&](const LogEntry& entry) {
            if (entry.number == 0) return;
            lastUnfinished = false;
            if (entry.bytes.size() != entry.size) return;
            std::string key = ReportKey(entry.bytes);
            present.insert(key);
            // Damaged reports are not sent: the collector takes whole reports only.
            if (!entry.whole || log.state.marks.count(key) != 0) return;
            lastUnfinished = entry.report.unfinished;
            pending->push_back({index, entry.number, TimeKey(entry.report.timeStamp),
                                IsoTime(entry.report.timeStamp), std::move(key), std::string(entry.bytes)});
        },
        &error);
    if (!read) {
        err("zke send: " + error + "\n");
        return false;
    }
    if (lastUnfinished && pending->size() > first &&
        (writersLock == FileLock::Result::kBusy ||
         (writersLock == FileLock::Result::kUnsupported && !LongQuiet(log.log)))) {
        err("zke send: " + Which(log, pending->back().number) +
            ": it may still be being written; it stays pending\n");
        pending->pop_back();
        ++*held;
    }
    for (auto mark = log.state.marks.begin(); mark != log.state.marks.end();)
        mark = present.count(mark->first) != 0 ? std::next(mark) : log.state.marks.erase(mark);
    return true;
}

enum class Outcome { kSent, kRefused, kStop };

// Sends one report; kStop when the answer (or its absence) says to stop for now: a server
// that cannot take this report now takes none of the others either, and an answer that is
// not the collector's would be the same for all of them.
std::string WithInstallation(const std::string& url, const LogState& log) {
    return log.installation.empty() ? url : url + "?installation=" + log.installation;
}

PostAnswer Post(const std::string& url, const std::string& body, const std::string& contentType) {
    FetchLimits limits;
    limits.maxBytes = kAnswerBytes;
    limits.seconds = kRequestSeconds;
    return HttpPost(url, GzipBytes(body), contentType, "gzip", limits);
}

Outcome SendOne(const std::string& url, const Pending& report, const LogState& log, int64_t* retryAfter,
                const TextSink& err) {
    const PostAnswer answer = Post(WithInstallation(url, log), report.bytes, "text/plain");
    std::string why;
    const Verdict verdict = JudgeAnswer(answer, Sha256Hex(report.bytes), &why);
    if (verdict == Verdict::kSent) return Outcome::kSent;
    if (verdict == Verdict::kRefused) {
        err("zke send: " + Which(log, report.number) + ": " + why + "\n");
        return Outcome::kRefused;
    }
    *retryAfter =
        answer.reached ? RetryAfterSeconds(answer.retryAfter, static_cast<int64_t>(std::time(nullptr))) : -1;
    err("zke send: " + Which(log, report.number) + ": " + why + "; it stays pending" +
        (*retryAfter >= 0 ? " (again in " + std::to_string(*retryAfter) + " s)" : "") + "\n");
    return Outcome::kStop;
}

// The finished sessions of the log's session file: listed (a dry run), or sent a request at a
// time, each request's sessions taken out of the file only after the collector's answer names
// its bytes. A run killed between the collector's store and that sends them again; the
// collector keeps each session once. held: the server said to stop for now; they are only
// counted. The number that stay pending is returned.
size_t SendSessions(const std::string& url, const LogState& log, bool dryRun, bool held, const TextSink& out,
                    const TextSink& err) {
    const std::string path = SessionFilePathFor(log.log);
    std::string bytes;
    if (log.log == "-" || !ReadSessionFile(path, &bytes)) return 0;
    const SessionFileScan scan = ScanSessionFile(bytes);
    const std::vector<FinishedSession> finished =
        FinishedSessions(scan, static_cast<uint64_t>(std::time(nullptr)), SessionProcess);
    if (scan.strayBytes != 0 || scan.otherFormat != 0) {
        err("zke send: " + path + ": " + std::to_string(scan.strayBytes) + " bytes that are no record, " +
            std::to_string(scan.otherFormat) + " records of another format; they are left out\n");
    }
    if (dryRun) {
        for (const FinishedSession& each : finished) {
            out(path + "  session " + each.session.Id() + "  " + each.session.module + " " +
                each.session.version + "  " + each.outcome + (each.session.hung ? ", hung" : "") + "\n");
        }
        return finished.size();
    }
    if (held || log.installation.empty()) return finished.size();
    for (size_t first = 0; first < finished.size(); first += kSessionsPerRequest) {
        const std::string body = SessionsBody(finished, first, kSessionsPerRequest);
        const PostAnswer answer = Post(WithInstallation(url, log), body, "application/json");
        // A collector from before sessions knows no such route: they wait in the file (which the
        // DLL keeps bounded) for one that does, and leave nothing pending meanwhile.
        if (answer.reached && answer.status == 404) {
            err("zke send: " + path +
                ": the collector takes no sessions (HTTP 404); they stay in the file\n");
            return 0;
        }
        std::string why;
        if (JudgeAnswer(answer, Sha256Hex(body), &why) != Verdict::kSent) {
            err("zke send: " + path + ": " + why + "; its sessions stay pending\n");
            return finished.size() - first;
        }
        std::set<std::string> sent;
        for (size_t i = first; i < first + kSessionsPerRequest && i < finished.size(); ++i)
            sent.insert(finished[i].session.Id());
        std::string error;
        if (!DropSessions(path, sent, &error)) err("zke send: " + error + "\n");
    }
    return 0;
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
    std::deque<LogState> states;  // FileLock stays where it is made
    std::vector<Pending> pending;
    size_t held = 0;    // reports left for the next run before any was tried
    bool busy = false;  // a log left to another sender
    unsigned long sentToday = 0;
    for (const std::string& log : logs) {
        LogState& state = states.emplace_back();
        state.log = log;
        state.path = args.Value("--state", log + ".sent");
        // The state is read under its lock, so a second sender sees what the first one sent.
        if (state.lock.LockStateFile(state.path + ".lock", kStateLockWaitMs) == FileLock::Result::kBusy) {
            err("zke send: " + log + ": another zke send is sending this log; its reports stay pending\n");
            states.pop_back();
            busy = true;
            continue;
        }
        std::string problem;
        if (!LoadSendState(state.path, &state.state, &problem)) err("zke send: " + problem + "\n");
        // A dry run writes nothing, an installation id neither.
        if (!dryRun) {
            state.installation =
                InstallationId(std::filesystem::path(state.path).parent_path().string(), &problem);
            if (state.installation.empty()) err("zke send: " + problem + "\n");
        }
        if (state.state.day != today) {
            state.state.day = today;
            state.state.sentOnDay = 0;
        }
        // A wait kept by an older sender may be longer than any this one obeys.
        state.state.retryAfter = std::min(state.state.retryAfter, now + kMaxRetryAfterSeconds);
        sentToday += state.state.sentOnDay;
        if (!CollectPending(state, states.size() - 1, &pending, &held, err)) status = kExitBadFile;
    }
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Pending& a, const Pending& b) { return a.time > b.time; });
    size_t left = pending.size() + held;
    bool stopped = false;
    for (const Pending& report : pending) {
        LogState& log = states[report.log];
        if (stopped || sentToday >= perDay || log.state.retryAfter > now) continue;
        if (dryRun) {
            out(Which(log, report.number) + "  " + report.when + "  " + std::to_string(report.bytes.size()) +
                " bytes\n");
            ++sentToday;
            continue;
        }
        int64_t retryAfter = -1;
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
    size_t sessionsLeft = 0;
    for (const LogState& log : states)
        sessionsLeft +=
            SendSessions(url + "/api/sessions", log, dryRun, stopped || log.state.retryAfter > now, out, err);
    if (dryRun) return left > 0 || sessionsLeft > 0 || busy ? kExitPending : status;
    if (left > 0) err("zke send: " + std::to_string(left) + " reports stay pending\n");
    if (sessionsLeft > 0) err("zke send: " + std::to_string(sessionsLeft) + " sessions stay pending\n");
    return status != kExitSuccess                 ? status
           : left > 0 || sessionsLeft > 0 || busy ? kExitPending
                                                  : kExitSuccess;
}

}  // namespace zkexhand
