/*
 * Serves buckets, versions, reports and a health check over HTTP from what the store holds. Except
 * for health, a request passes MayRead first; its handler then reads the input, asks the store and
 * turns the outcome into a status: 400 for input it cannot read, 503 when the store's call fails,
 * and otherwise the answer. Triage changes go through the same object and end by showing the
 * changed bucket, so a client sees the state after its change. The handlers share the settings and
 * the store and keep nothing between requests.
 */
#include "serve/ApiRoutes.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include "serve/BucketTriage.h"

namespace zkexhand {

namespace {

Json BucketJson(const BucketRow& row) {
    Json bucket = {{"id", row.id},
                   {"signature", row.signature},
                   {"cause", row.cause},
                   {"count", row.count},
                   {"first_local", row.firstLocal},
                   {"last_local", row.lastLocal},
                   {"versions", row.versions},
                   {"installations", row.installations}};
    // The triage members come from the same function as in ShowBucket, so a bucket's state reads
    // the same in the list and by itself.
    AddTriageMembers(row, &bucket);
    return bucket;
}

// A fraction from 0 to 1 of the whole; null for none.
Json Fraction(int64_t part, int64_t whole) {
    // A whole of 0 must not reach the division: its NaN would not be a rate. Null tells "nothing
    // counted" from a true 0.
    return whole == 0 ? Json(nullptr) : Json(static_cast<double>(part) / static_cast<double>(whole));
}

// The body of a change's request: at most this, which every change's JSON is far below.
constexpr size_t kMaxChangeBody = 4096;

// One object serves every route but holds no data of a request: what a handler works on is local
// to the call. The settings are kept by reference and the store by pointer, so both must outlive
// the server whose handlers use them.
class ApiRoutes {
  public:
    ApiRoutes(const ServeSettings& settings, ReportStore* store) : s_(settings), store_(store) {}

    // Each route holds the object, which so lives as long as the server.
    static void Route(httplib::Server& server, const std::shared_ptr<ApiRoutes>& api) {
        server.Get("/healthz", [api](const httplib::Request&, httplib::Response& res) { api->Health(res); });
        server.Get("/api/buckets", [api](const httplib::Request& req, httplib::Response& res) {
            // When MayRead says no, the handler adds nothing, and the response stays as MayRead
            // left it. A new route that reads the store needs the same guard, since nothing checks
            // it centrally.
            if (MayRead(api->s_, req, res)) api->ListBuckets(req, res);
        });
        server.Get("/api/versions", [api](const httplib::Request& req, httplib::Response& res) {
            if (MayRead(api->s_, req, res)) api->ListVersions(req, res);
        });
        // The pattern takes lower-case hex digits only, so an id with other characters matches no
        // route here and never gets to the store.
        server.Get(R"(/api/buckets/([0-9a-f]+))", [api](const httplib::Request& req, httplib::Response& res) {
            if (MayRead(api->s_, req, res)) api->ShowBucket(req.matches[1], res);
        });
        // Triage, by the rule of reading: a change is what someone reading the buckets does.
        server.Post(R"(/api/buckets/([0-9a-f]+)/(state|merge|unmerge))",
                    [api](const httplib::Request& req, httplib::Response& res) {
                        if (MayRead(api->s_, req, res))
                            api->ChangeBucket(req.matches[1], req.matches[2], req, res);
                    });
        server.Get(R"(/api/reports/([0-9a-f]+))", [api](const httplib::Request& req, httplib::Response& res) {
            if (MayRead(api->s_, req, res)) api->ShowReport(req.matches[1], res);
        });
    }

  private:
    void Health(httplib::Response& res) {
        const bool ok = store_->Healthy();
        res.status = ok ? 200 : 503;
        res.set_content(ok ? "ok\n" : "the database does not answer\n", "text/plain");
    }

    void ListBuckets(const httplib::Request& req, httplib::Response& res) {
        BucketFilter filter;
        std::string reason;
        if (!ReadBucketFilter(req, &filter, &reason)) {
            Refuse(res, 400, reason);
            return;
        }
        std::vector<BucketRow> rows;
        if (!store_->Buckets(filter, &rows)) {
            Refuse(res, 503, "the database does not answer");
            return;
        }
        Json buckets = Json::array();
        // The total covers the rows the filter let through, not the whole store: rows of 5 and 7
        // reports give 12.
        int64_t total = 0;
        for (const BucketRow& row : rows) {
            total += row.count;
            buckets.push_back(BucketJson(row));
        }
        Answer(res, 200, Json{{"total_reports", total}, {"buckets", buckets}});
    }

    void ChangeBucket(const std::string& id, const std::string& change, const httplib::Request& req,
                      httplib::Response& res) {
        // The size is checked before the body is parsed, and for unmerge too, which otherwise
        // ignores its body. A body of exactly 4096 bytes still passes.
        if (req.body.size() > kMaxChangeBody)
            return Refuse(res, 413, "the body is longer than a change needs");
        std::string reason;
        Triage outcome = Triage::kDone;
        if (change == "state") {
            BucketState state;
            // The clock is read once, so that the "until" date is checked against the same moment
            // that is handed to the store with the state.
            const int64_t now = static_cast<int64_t>(std::time(nullptr));
            if (!ReadStateJson(req.body, now, &state, &reason)) return Refuse(res, 400, reason);
            outcome = store_->SetState(id, state, now, &reason);
        } else if (change == "merge") {
            const Json body = Json::parse(req.body, nullptr, false);
            // The find is made only on an object; anything else, text that does not parse
            // included, takes the end iterator and is refused below. The tests there run in order,
            // so the iterator is dereferenced only once it is known to point at a member. The size
            // test refuses a body with further members instead of ignoring them.
            const auto into = body.is_object() ? body.find("into") : body.end();
            if (!body.is_object() || into == body.end() || !into->is_string() || body.size() != 1)
                return Refuse(res, 400, "the body needs {\"into\": \"BUCKET\"}");
            outcome = store_->Merge(id, into->get<std::string>(), &reason);
        } else {
            outcome = store_->Unmerge(id, &reason);
        }
        // This outcome gets the fixed text the other handlers use for a failed store call; for the
        // other failures the message is the reason the store gave.
        if (outcome == Triage::kUnavailable) return Refuse(res, 503, "the database does not answer");
        if (outcome != Triage::kDone) return Refuse(res, TriageStatus(outcome), reason);
        // The bucket is read anew from the store, not put together from the request. After a merge
        // it may have no reports left, which ShowBucket accepts as long as the bucket names the
        // one it went into.
        ShowBucket(id, res);
    }

    // Crash-free: neither crashed nor ended abnormally. A server whose sessions name more than
    // one main module gives each row its module, since versions of two programs do not compare.
    void ListVersions(const httplib::Request& req, httplib::Response& res) {
        int64_t from = 0, to = 0;
        std::string reason;
        if (!ReadTimeSpan(req, &from, &to, &reason)) {
            Refuse(res, 400, reason);
            return;
        }
        std::vector<VersionRates> rows;
        if (!store_->Versions(from, to, &rows)) {
            Refuse(res, 503, "the database does not answer");
            return;
        }
        // Comparing each row with the first is enough to find a second module. With no rows the
        // lambda does not run, so front() is not called on an empty vector.
        const bool modules = std::any_of(
            rows.begin(), rows.end(), [&](const VersionRates& r) { return r.module != rows.front().module; });
        Json versions = Json::array();
        for (const VersionRates& r : rows) {
            Json row = Json::object();
            if (modules) row["module"] = r.module;
            row["version"] = r.version;
            row["sessions"] = r.sessions;
            row["crashed"] = r.crashed;
            row["abnormal"] = r.abnormal;
            row["hung"] = r.hung;
            // Hung sessions are reported but not subtracted. With 200 sessions, 3 crashed and 1
            // abnormal this is 196 / 200 = 0.98.
            row["crash_free_sessions"] = Fraction(r.sessions - r.crashed - r.abnormal, r.sessions);
            row["installations"] = r.installations;
            row["crash_free_installations"] =
                Fraction(r.installations - r.failingInstallations, r.installations);
            versions.push_back(std::move(row));
        }
        Answer(res, 200, Json{{"versions", versions}});
    }

    void ShowBucket(const std::string& id, httplib::Response& res) {
        BucketRow row;
        std::vector<BucketReport> reports;
        if (!store_->Bucket(id, &row, &reports)) {
            Refuse(res, 503, "the database does not answer");
            return;
        }
        // The store's call succeeds for an unknown id too and leaves the row's id empty, so a
        // missing bucket is told from a failed database here.
        if (row.id.empty()) {
            Refuse(res, 404, "no bucket " + id);
            return;
        }
        // A bucket is left empty when symbols that arrived moved its reports elsewhere, or when
        // it was merged into another, which it names.
        if (reports.empty() && row.aliasOf.empty()) {
            Refuse(res, 404, "no bucket " + id + ": its reports are grouped by the symbols now");
            return;
        }
        Json list = Json::array();
        for (const BucketReport& r : reports)
            list.push_back(
                Json{{"id", r.id}, {"time_local", r.timeLocal}, {"version", r.version}, {"cut", r.cut}});
        // The count comes from the bucket's row and not from the length of the list, so the two
        // need not agree.
        Json body = {
            {"id", row.id}, {"signature", row.signature}, {"cause", row.cause}, {"count", row.count}};
        AddTriageMembers(row, &body);
        body["reports"] = list;
        Answer(res, 200, body);
    }

    void ShowReport(const std::string& id, httplib::Response& res) {
        StoredReport report;
        TextState state = TextState::kNoReport;
        // The call's result says only whether the store could be asked; what became of the report
        // is in the state. Each state but the last has its own status, so a client can tell an
        // unknown id (404) from text that is gone for good (410) and text that cannot be unpacked
        // (500).
        if (!store_->Report(id, &report, &state)) {
            Refuse(res, 503, "the database does not answer");
        } else if (state == TextState::kNoReport) {
            Refuse(res, 404, "no report " + id);
        } else if (state == TextState::kRemoved) {
            Refuse(res, 410, "the report's text was removed by retention; its counts stay");
        } else if (state == TextState::kDamaged) {
            Refuse(res, 500, "the stored text of report " + id + " does not inflate");
        } else {
            // The text is as the writer left it; a header says when that was before its end.
            res.set_header("X-Report-Cut", report.cut ? "yes" : "no");
            res.set_content(report.text, "text/plain; charset=utf-8");
        }
    }

    const ServeSettings& s_;
    ReportStore* store_;
};

}  // namespace

void AddApiRoutes(httplib::Server& server, const ServeSettings& settings, ReportStore* store) {
    // The shared pointer made here is copied into each route's lambda, and those copies keep the
    // object alive after this function returns.
    ApiRoutes::Route(server, std::make_shared<ApiRoutes>(settings, store));
}

}  // namespace zkexhand
