#include "serve/IntakeRoute.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/Hex.h"
#include "serve/Access.h"
#include "serve/PrepareReport.h"
#include "serve/RateLimit.h"
#include "serve/SessionBatch.h"
#include "triage/Gzip.h"
#include "triage/Sha256.h"

namespace zkexhand {

namespace {

void TooMany(httplib::Response& res, unsigned retryAfter, const std::string& what) {
    res.set_header("Retry-After", std::to_string(retryAfter));
    Refuse(res, 429, what + " sends more than its rate; again in " + std::to_string(retryAfter) + " s");
}

using Clock = std::chrono::steady_clock;

// The bytes of report text all requests hold at once. A report takes a few times its text
// while it is read, prepared and stored, so without a bound 64 clients sending 4 MiB each took
// the server past a gigabyte. A request takes its share before it reads its body (the length
// it announces, a guess for a compressed one, the bound when it has none) and waits for it a
// bounded time; a compressed body that inflates past its guess takes the bound when that is
// free at once, else gives its share back and waits for the bound (a request that waited while
// holding a share could wait on others that do the same). Past the wait, 503.
class TextBudget {
  public:
    explicit TextBudget(uint64_t capacity) : capacity_(capacity) {}

    // What one request holds; given back when it ends.
    class Share {
      public:
        explicit Share(TextBudget& budget) : budget_(budget) {}
        ~Share() { budget_.Give(held_); }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        uint64_t held() const { return held_; }
        // Holds at least bytes (at most the whole budget); false when they did not come free
        // by the deadline. Only a share that holds nothing yet waits.
        bool Hold(uint64_t bytes, Clock::time_point deadline) {
            bytes = std::min(bytes, budget_.capacity_);
            if (bytes <= held_) return true;
            if (budget_.Take(bytes - held_, held_ == 0 ? deadline : Clock::now())) {
                held_ = bytes;
                return true;
            }
            if (held_ == 0) return false;
            budget_.Give(held_);
            held_ = 0;
            return Hold(bytes, deadline);
        }

      private:
        TextBudget& budget_;
        uint64_t held_ = 0;
    };

  private:
    bool Take(uint64_t bytes, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!given_.wait_until(lock, deadline, [&] { return capacity_ - used_ >= bytes; })) return false;
        used_ += bytes;
        return true;
    }
    void Give(uint64_t bytes) {
        if (bytes == 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            used_ -= bytes;
        }
        given_.notify_all();
    }

    const uint64_t capacity_;
    uint64_t used_ = 0;
    std::mutex mutex_;
    std::condition_variable given_;
};

// The budget's size: room for several reports of the bound at once.
constexpr uint64_t kTextBudget = 32u << 20;
// How long a request waits for its share of the budget.
constexpr auto kBudgetWait = std::chrono::seconds(10);
// What a compressed report's text is held to take at first, times its compressed size.
constexpr uint64_t kInflateGuess = 16;

class Intake {
  public:
    Intake(const ServeSettings& settings, ReportStore* store, Regrouper* regrouper)
        : s_(settings),
          store_(store),
          regrouper_(regrouper),
          byAddress_(settings.ratePerAddress),
          byBucket_(settings.ratePerBucket),
          budget_(std::max<uint64_t>(kTextBudget, 2 * uint64_t{settings.maxReport})) {}

    void TakeReport(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
        // Held until the report is stored: it takes a few times its text meanwhile.
        TextBudget::Share share(budget_);
        std::string body;
        if (!ReadRequest(req, res, reader, s_.maxReport, MaxReportBody(s_), &share, &body)) return;
        StoredReport report;
        std::string reason;
        // Held until the report is stored (Regrouper::Current).
        const std::shared_ptr<SharedSymbolizer> symbols = regrouper_ ? regrouper_->Current() : nullptr;
        if (!PrepareReport(body, s_.prepare, static_cast<int64_t>(std::time(nullptr)), &report, &reason,
                           symbols ? symbols->AsAnnotator() : Annotator())) {
            Refuse(res, 400, "not one whole report: " + reason);
            return;
        }
        unsigned retryAfter = 0;
        if (!byBucket_.Take(report.bucket, &retryAfter)) {
            TooMany(res, retryAfter, "this signature");
            return;
        }
        // The sender's id, when it is one; a report is taken without it.
        const std::string installation = req.get_param_value("installation");
        if (IsInstallationId(installation)) report.installation = installation;
        HeldReport held;
        const ReportStore::Insert result = store_->Add(report, &held);
        // Never a 200 that names no report the store holds.
        if (result == ReportStore::Insert::kUnavailable || held.id.empty()) {
            Refuse(res, 503, "the database cannot take reports now");
            return;
        }
        const bool added = result == ReportStore::Insert::kNew;
        // received_sha256 lets the sender tell its own report was taken, now that the id is
        // not a hash of what it sent; the answer names the copy kept, which for a cut copy of a
        // crash already held whole is that whole one.
        Answer(res, added ? 201 : 200,
               Json{{"id", held.id},
                    {"bucket", held.bucket},
                    {"new", added},
                    {"received_sha256", Sha256Hex(body)},
                    {"cut", held.cut}});
    }

    // POST /api/sessions: every session of the batch kept once, or none of them.
    void TakeSessions(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
        const std::string installation = req.get_param_value("installation");
        if (!IsInstallationId(installation)) {
            Refuse(res, 400, "installation needs 32 lower-case hex digits");
            return;
        }
        TextBudget::Share share(budget_);
        std::string body;
        if (!ReadRequest(req, res, reader, kMaxSessionsBody, kMaxSessionsBody + kMaxSessionsBody / 16 + 1024,
                         &share, &body))
            return;
        std::vector<StoredSession> sessions;
        std::string reason;
        if (!ReadSessionBatch(body, installation, &sessions, &reason)) {
            Refuse(res, 400, reason);
            return;
        }
        int64_t stored = 0, known = 0;
        if (!store_->AddSessions(sessions, &stored, &known)) {
            Refuse(res, 503, "the database cannot take sessions now");
            return;
        }
        Answer(res, 200, Json{{"stored", stored}, {"known", known}, {"received_sha256", Sha256Hex(body)}});
    }

  private:
    // What every intake request goes through before its body is read: its encoding, its
    // address's rate, the length it announces (above announcedBound it is refused before a byte
    // is read) and a share of the text budget; then the body, decoded within bound. False with
    // the answer given.
    bool ReadRequest(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader, size_t bound, uint64_t announcedBound,
                     TextBudget::Share* share, std::string* body) {
        std::string encoding = req.get_header_value("Content-Encoding");
        for (char& c : encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!encoding.empty() && encoding != "gzip" && encoding != "identity") {
            res.set_header("Connection", "close");
            Refuse(res, 415, "Content-Encoding " + encoding + " is not taken: gzip or none");
            return false;
        }
        unsigned retryAfter = 0;
        if (!byAddress_.Take(ClientOf(s_, req).address, &retryAfter)) {
            res.set_header("Connection", "close");
            TooMany(res, retryAfter, "this address");
            return false;
        }
        uint64_t announced = 0;
        const bool known = AnnouncedLength(req, &announced);
        if (known && announced > announcedBound) {
            res.set_header("Connection", "close");
            Refuse(res, 413, "larger than " + std::to_string(bound) + " bytes");
            return false;
        }
        const bool gzip = encoding == "gzip";
        const Clock::time_point deadline = Clock::now() + kBudgetWait;
        if (!share->Hold(
                known ? std::min<uint64_t>(bound, gzip ? announced * kInflateGuess : announced) : bound,
                deadline)) {
            Busy(res);
            return false;
        }
        return ReadBody(res, reader, gzip, bound, share, body);
    }

    static void Busy(httplib::Response& res) {
        res.set_header("Connection", "close");
        res.set_header("Retry-After", "10");
        Refuse(res, 503, "the server is busy with other large reports; again in 10 s");
    }

    // Reads the body within the bound and the budget; false with the answer given.
    bool ReadBody(httplib::Response& res, const httplib::ContentReader& reader, bool gzip, size_t bound,
                  TextBudget::Share* share, std::string* body) {
        bool over = false, busy = false;
        const bool read = reader([&](const char* data, size_t size) {
            if (size > bound - body->size()) {
                over = true;
                return false;
            }
            const uint64_t needed = body->size() + size;
            if (needed > share->held() && !share->Hold(bound, Clock::now() + kBudgetWait)) {
                busy = true;
                return false;
            }
            body->append(data, size);
            return true;
        });
        if (busy) {
            Busy(res);
            return false;
        }
        if (over) {
            res.set_header("Connection", "close");
            Refuse(res, 413, "larger than " + std::to_string(bound) + " bytes");
            return false;
        }
        if (!read) {
            Refuse(res, 400, gzip ? "not a whole gzip body" : "the body was not read whole");
            return false;
        }
        // The HTTP library inflates gzip bodies itself when it is built with zlib; when it is
        // not, the body still starts with gzip's magic number and is inflated here.
        if (gzip && body->size() >= 2 && static_cast<unsigned char>((*body)[0]) == 0x1F &&
            static_cast<unsigned char>((*body)[1]) == 0x8B) {
            GzipInflater inflater(bound);
            inflater.Feed(*body);
            const GzipInflater::Status status = inflater.Finish();
            if (status != GzipInflater::kDone) {
                if (status == GzipInflater::kTooLarge) res.set_header("Connection", "close");
                Refuse(res, status == GzipInflater::kTooLarge ? 413 : 400,
                       status == GzipInflater::kTooLarge ? "larger than " + std::to_string(bound) + " bytes"
                                                         : "not a whole gzip body");
                return false;
            }
            *body = inflater.Output();
        }
        return true;
    }

    const ServeSettings& s_;
    ReportStore* store_;
    Regrouper* regrouper_;  // null without a symbol store
    RateLimit byAddress_, byBucket_;
    TextBudget budget_;
};

}  // namespace

void AddIntakeRoute(httplib::Server& server, const ServeSettings& settings, ReportStore* store,
                    Regrouper* regrouper) {
    // The route holds the intake, which so lives as long as the server.
    auto intake = std::make_shared<Intake>(settings, store, regrouper);
    server.Post("/api/reports",
                [intake](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { intake->TakeReport(req, res, reader); });
    server.Post("/api/sessions",
                [intake](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { intake->TakeSessions(req, res, reader); });
}

}  // namespace zkexhand
