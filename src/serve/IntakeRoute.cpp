#include "serve/IntakeRoute.h"

#include <cctype>
#include <ctime>
#include <memory>

#include "serve/Access.h"
#include "serve/PrepareReport.h"
#include "serve/RateLimit.h"
#include "triage/Gzip.h"
#include "triage/Sha256.h"

namespace zkexhand {

namespace {

void TooMany(httplib::Response& res, unsigned retryAfter, const std::string& what) {
    res.set_header("Retry-After", std::to_string(retryAfter));
    Refuse(res, 429, what + " sends more than its rate; again in " + std::to_string(retryAfter) + " s");
}

class Intake {
  public:
    Intake(const ServeSettings& settings, ReportStore* store, Regrouper* regrouper)
        : s_(settings),
          store_(store),
          regrouper_(regrouper),
          byAddress_(settings.ratePerAddress),
          byBucket_(settings.ratePerBucket) {}

    void Take(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string encoding = req.get_header_value("Content-Encoding");
        for (char& c : encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!encoding.empty() && encoding != "gzip" && encoding != "identity") {
            res.set_header("Connection", "close");
            Refuse(res, 415, "Content-Encoding " + encoding + " is not taken: gzip or none");
            return;
        }
        unsigned retryAfter = 0;
        if (!byAddress_.Take(ClientOf(s_, req).address, &retryAfter)) {
            res.set_header("Connection", "close");
            TooMany(res, retryAfter, "this address");
            return;
        }
        // A length announced above what any compressed report of the bound can be is refused
        // before a byte of it is read.
        uint64_t announced = 0;
        if (AnnouncedLength(req, &announced) && announced > MaxReportBody(s_)) {
            res.set_header("Connection", "close");
            Refuse(res, 413, "larger than " + std::to_string(s_.maxReport) + " bytes");
            return;
        }
        std::string body;
        if (!ReadBody(res, reader, encoding == "gzip", &body)) return;
        StoredReport report;
        std::string reason;
        // Held until the report is stored (Regrouper::Current).
        const std::shared_ptr<SharedSymbolizer> symbols = regrouper_ ? regrouper_->Current() : nullptr;
        if (!PrepareReport(body, s_.prepare, static_cast<int64_t>(std::time(nullptr)), &report, &reason,
                           symbols ? symbols->AsAnnotator() : Annotator())) {
            Refuse(res, 400, "not one whole report: " + reason);
            return;
        }
        if (!byBucket_.Take(report.bucket, &retryAfter)) {
            TooMany(res, retryAfter, "this signature");
            return;
        }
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

  private:
    // Reads the body within the bound; false with the answer given.
    bool ReadBody(httplib::Response& res, const httplib::ContentReader& reader, bool gzip,
                  std::string* body) {
        const size_t bound = s_.maxReport;
        bool over = false;
        const bool read = reader([&](const char* data, size_t size) {
            if (size > bound - body->size()) {
                over = true;
                return false;
            }
            body->append(data, size);
            return true;
        });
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
};

}  // namespace

void AddIntakeRoute(httplib::Server& server, const ServeSettings& settings, ReportStore* store,
                    Regrouper* regrouper) {
    // The route holds the intake, which so lives as long as the server.
    auto intake = std::make_shared<Intake>(settings, store, regrouper);
    server.Post("/api/reports",
                [intake](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { intake->Take(req, res, reader); });
}

}  // namespace zkexhand
