#include "serve/Dashboard.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "base/Hex.h"
#include "serve/Access.h"
#include "serve/AnnotationColumn.h"
#include "serve/PrepareReport.h"
#include "triage/HtmlPage.h"
#include "triage/Symbolizer.h"

namespace zkexhand {

namespace {

// Buckets on one page of the list; reports listed on a bucket's page; days in a row's chart.
constexpr size_t kBucketsPerPage = 100;
constexpr size_t kReportsListed = 500;
constexpr size_t kSparkDays = 60;
// Reports tried, newest first, for a bucket's example whose text retention has not removed.
constexpr size_t kExampleTries = 20;
// The mark of a report its writer did not finish.
constexpr char kCutMark[] = " <span class=\"cut\" title=\"its writer did not finish it\">(cut)</span>";

const char kStyle[] =
    "body{font:14px/1.4 system-ui,sans-serif;margin:1.2em auto;max-width:1400px;padding:0 1em;color:#1b1f24}"
    "h1{font-size:1.45em;margin:0 0 .3em}h2{font-size:1.15em;margin:1.4em 0 .5em}a{color:#1f5fa8}"
    ".summary{color:#444}form.filters{display:flex;flex-wrap:wrap;gap:.5em 1em;align-items:end;"
    "background:#f0f3f7;padding:.6em;border-radius:4px}form.filters label{display:flex;flex-direction:column;"
    "font-size:12px;color:#444}form.filters input{font:inherit;padding:.2em;width:11em}"
    "table{border-collapse:collapse;width:100%;table-layout:fixed}th,td{border-bottom:1px solid #ddd;"
    "padding:.35em .45em;text-align:left;vertical-align:top;overflow-wrap:anywhere}th{background:#f0f3f7}"
    "td.n,th.n{text-align:right}code,pre{font:12px/1.35 ui-monospace,monospace}"
    ".hang{background:#6a5acd;color:#fff;border-radius:3px;padding:0 .35em}"
    ".cause{font-weight:600}.new{background:#d9822b;color:#fff;border-radius:3px;padding:0 .35em;"
    "font-size:12px;white-space:nowrap}svg text{font:11px sans-serif;fill:#333}.bar{fill:#3b6fb6}"
    ".charts{display:flex;flex-wrap:wrap;gap:2em}figure{margin:0;max-width:100%;overflow-x:auto}"
    "figcaption{font-weight:600;margin-bottom:.3em}pre{background:#f6f8fa;border:1px solid #ddd;"
    "padding:.6em;white-space:pre-wrap;overflow-wrap:anywhere}.src{color:#2d6a2d;font-weight:600}"
    ".note{color:#666;font-size:12px}nav.pages{margin:.8em 0}nav.pages a{margin-right:1em}";

// A parameter's value in a URL.
std::string UrlEncoded(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '-' ||
            b == '.' || b == '_' || b == '~') {
            out += c;
        } else {
            out += '%';
            out += kUpperHexDigits[b >> 4];
            out += kUpperHexDigits[b & 15];
        }
    }
    return out;
}

// "2026-12-01T00:00:01.001" as "2026-12-01 00:00:01".
std::string ShownTime(const std::string& iso) {
    std::string shown = iso.substr(0, 19);
    if (shown.size() > 10 && shown[10] == 'T') shown[10] = ' ';
    return shown;
}

bool IsHex(const std::string& text) {
    return text.size() <= 64 && IsHexText(text, HexLetters::Lower);
}

void Page(httplib::Response& res, int status, const std::string& title, const std::string& body) {
    res.status = status;
    // The pages run no script and load nothing; a text that got past the escaping would still not run.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'self'");
    res.set_content(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta "
        "name=\"viewport\" content=\"width=device-width\">\n<link rel=\"icon\" href=\"data:,\">\n<title>" +
            HtmlText(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n" + body +
            "</body>\n</html>\n",
        "text/html; charset=utf-8");
}

void ErrorPage(httplib::Response& res, int status, const std::string& reason) {
    Page(res, status, "zke: " + std::to_string(status),
         "<h1>" + std::to_string(status) + "</h1>\n<p class=\"reason\">" + HtmlText(reason) +
             "</p>\n<p><a href=\"/\">All buckets</a></p>\n");
}

// Where a login goes on to: a path of this server, else its first page.
std::string NextPage(const std::string& next) {
    const bool local = next.size() <= 2048 && next.rfind('/', 0) == 0 && next.rfind("//", 0) != 0 &&
                       next.find_first_of("\\\r\n") == std::string::npos;
    return local ? next : "/";
}

void LoginPage(httplib::Response& res, int status, const Logins& logins, const std::string& next,
               const std::string& reason) {
    std::string form = "<h1>Crash reports</h1>\n";
    if (!reason.empty()) form += "<p class=\"reason\">" + HtmlText(reason) + "</p>\n";
    form +=
        "<form class=\"login\" method=\"post\" action=\"/login\"><input type=\"hidden\" name=\"next\" "
        "value=\"" +
        HtmlText(NextPage(next)) + "\">";
    if (logins.ByName())
        form += "<p><label>Name <input name=\"user\" autocomplete=\"username\" required></label></p>";
    form +=
        std::string("<p><label>") + (logins.ByName() ? "Password" : "Token") +
        " <input type=\"password\" name=\"password\" autocomplete=\"current-password\" required></label></p>"
        "<p><button type=\"submit\">Log in</button></p></form>\n";
    Page(res, status, "zke: log in", form);
}

void Redirect(httplib::Response& res, const std::string& to) {
    res.status = 303;
    res.set_header("Location", to);
}

// The session cookie: only the server reads it, and no other site's page makes the browser send it.
std::string SessionCookie(const std::string& value, const Client& client, long seconds) {
    return std::string(kSessionCookie) + "=" + value + "; Path=/; Max-Age=" + std::to_string(seconds) +
           "; HttpOnly; SameSite=Strict" + (client.secure ? "; Secure" : "");
}

// The login page, the login and the logout: a browser's session for the pages, by the token
// typed in or a name and password of the users file.
void AddLoginRoutes(httplib::Server& server, const ServeSettings& s) {
    server.Get("/login", [&s](const httplib::Request& req, httplib::Response& res) {
        LoginPage(res, 200, *s.logins, req.get_param_value("next"), "");
    });
    server.Post("/login", [&s](const httplib::Request& req, httplib::Response& res) {
        const Client client = ClientOf(s, req);
        unsigned retryAfter = 0;
        if (!s.logins->TakeAttempt(client.address, &retryAfter)) {
            res.set_header("Retry-After", std::to_string(retryAfter));
            return LoginPage(
                res, 429, *s.logins, "/",
                "Too many logins from this address; again in " + std::to_string(retryAfter) + " s.");
        }
        if (req.body.size() > 4096) return LoginPage(res, 413, *s.logins, "/", "The login form is too long.");
        httplib::Params form;
        httplib::detail::parse_query_text(req.body, form);
        const auto field = [&form](const char* name) {
            const auto found = form.find(name);
            return found == form.end() ? std::string() : found->second;
        };
        const std::string next = NextPage(field("next"));
        if (!s.logins->Matches(field("user"), field("password")))
            return LoginPage(res, 401, *s.logins, next,
                             s.logins->ByName() ? "Wrong name or password." : "Wrong token.");
        Logins::Session session;
        const std::string id = s.logins->Start(s.logins->ByName() ? field("user") : std::string(), &session);
        res.set_header(
            "Set-Cookie",
            SessionCookie(id, client, static_cast<long>(std::chrono::seconds(Logins::kSessionLife).count())));
        Redirect(res, next);
    });
    server.Get("/logout", [&s](const httplib::Request& req, httplib::Response& res) {
        Logins::Session session;
        if (!s.logins->Find(req, &session)) return Redirect(res, "/");
        Page(res, 200, "zke: log out",
             "<p><a href=\"/\">All buckets</a></p>\n<form class=\"logout\" method=\"post\" "
             "action=\"/logout\"><input type=\"hidden\" name=\"csrf\" value=\"" +
                 HtmlText(session.csrf) + "\"><button type=\"submit\">Log out</button></form>\n");
    });
    server.Post("/logout", [&s](const httplib::Request& req, httplib::Response& res) {
        Logins::Session session;
        httplib::Params form;
        if (req.body.size() <= 4096) httplib::detail::parse_query_text(req.body, form);
        const auto csrf = form.find("csrf");
        if (!s.logins->Find(req, &session) || csrf == form.end() || !SameSecret(csrf->second, session.csrf))
            return ErrorPage(res, 403, "logging out needs the form of the logout page");
        s.logins->End(req);
        res.set_header("Set-Cookie", SessionCookie("", ClientOf(s, req), 0));
        Redirect(res, "/");
    });
}

bool IsEmpty(const BucketFilter& f) {
    return f.version.empty() && f.module.empty() && f.since.empty() && f.until.empty() && f.text.empty() &&
           f.os.empty() && f.annotation.empty();
}

// A bucket's reports a day and its versions, under the filter.
struct BucketDays {
    std::map<std::string, size_t> perDay;
    std::set<std::string> versions;
};

bool DaysOf(ReportStore* store, const BucketFilter& filter, const std::vector<BucketRow>& rows,
            std::map<std::string, BucketDays>* days) {
    std::vector<std::string> ids;
    for (const BucketRow& row : rows) ids.push_back(row.id);
    std::vector<BucketDay> found;
    if (!store->BucketDays(filter, ids, &found)) return false;
    for (const BucketDay& day : found) {
        BucketDays& bucket = (*days)[day.bucket];
        bucket.perDay[day.day] += static_cast<size_t>(day.count);
        bucket.versions.insert(day.version);
    }
    return true;
}

std::vector<std::string> SortedVersions(const std::set<std::string>& versions) {
    std::vector<std::string> sorted(versions.begin(), versions.end());
    std::sort(sorted.begin(), sorted.end(), VersionLess);
    return sorted;
}

// "1 report", "2 reports".
std::string Counted(int64_t count, const char* what) {
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// Whether a bucket holds hang reports (its signature text says so).
bool IsHangBucket(const BucketRow& row) {
    return row.signature.rfind(std::string(kHangMark) + "  ", 0) == 0;
}

// What a bucket is called: its cause, else (a fault with no cause line) its id.
std::string Title(const BucketRow& row) {
    return row.cause.empty() ? "bucket " + row.id : row.cause;
}

// The items that are not empty, with commas between.
std::string Joined(const std::vector<std::string>& items) {
    std::string joined;
    for (const std::string& item : items) {
        if (!item.empty()) joined += (joined.empty() ? "" : ", ") + item;
    }
    return joined;
}

// A small chart of a bucket's reports on each of the days given.
std::string Sparkline(const std::vector<std::string>& days, const std::map<std::string, size_t>& perDay) {
    size_t top = 1;
    for (const auto& day : perDay) top = std::max(top, day.second);
    constexpr size_t kBar = 3, kGap = 1, kHeight = 22;
    std::string svg = "<svg class=\"spark\" width=\"" + std::to_string(days.size() * (kBar + kGap)) +
                      "\" height=\"" + std::to_string(kHeight) + "\" role=\"img\">";
    for (size_t i = 0; i < days.size(); ++i) {
        const auto found = perDay.find(days[i]);
        const size_t count = found == perDay.end() ? 0 : found->second;
        const size_t h = count == 0 ? 1 : std::max<size_t>(2, count * kHeight / top);
        svg += "<rect class=\"bar\" x=\"" + std::to_string(i * (kBar + kGap)) + "\" y=\"" +
               std::to_string(kHeight - h) + "\" width=\"" + std::to_string(kBar) + "\" height=\"" +
               std::to_string(h) + "\"" + (count == 0 ? " fill-opacity=\"0.15\"" : "") + "><title>" +
               HtmlText(days[i]) + ": " + std::to_string(count) + "</title></rect>";
    }
    return svg + "</svg>";
}

// The newest version of each main module, where it has more than one: a bucket whose first
// report is of it is new in it.
std::map<std::string, std::string> NewestVersions(const FilterChoices& choices) {
    std::map<std::string, std::vector<std::string>> byModule;
    for (const auto& [module, version] : choices.mainVersions) byModule[module].push_back(version);
    std::map<std::string, std::string> newest;
    for (auto& [module, versions] : byModule) {
        if (versions.size() < 2) continue;
        newest[module] = *std::max_element(versions.begin(), versions.end(), VersionLess);
    }
    return newest;
}

std::string Datalist(const char* id, const std::vector<std::string>& values) {
    std::string list = "<datalist id=\"" + std::string(id) + "\">";
    for (const std::string& value : values) {
        if (!value.empty()) list += "<option value=\"" + HtmlText(value) + "\">";
    }
    return list + "</datalist>";
}

std::string FilterQuery(const BucketFilter& f) {
    std::string query;
    const std::pair<const char*, const std::string*> fields[] = {
        {"version", &f.version},      {"module", &f.module}, {"os", &f.os},
        {"since", &f.since},          {"until", &f.until},   {"q", &f.text},
        {"annotation", &f.annotation}};
    for (const auto& [name, value] : fields) {
        if (!value->empty()) query += std::string(query.empty() ? "" : "&") + name + "=" + UrlEncoded(*value);
    }
    return query;
}

std::string FilterForm(const BucketFilter& f, const FilterChoices& choices) {
    std::set<std::string> versionSet;
    for (const auto& mainVersion : choices.mainVersions) versionSet.insert(mainVersion.second);
    const struct {
        const char* name;
        const char* label;
        const std::string* value;
        const char* list;
        const char* hint;
    } fields[] = {{"version", "version", &f.version, "versions", "1.2.0.0"},
                  {"module", "module", &f.module, "modules", "faulting module"},
                  {"os", "OS", &f.os, "systems", "Windows ..."},
                  {"since", "since", &f.since, nullptr, "YYYY-MM-DD"},
                  {"until", "until", &f.until, nullptr, "YYYY-MM-DD"},
                  {"q", "text", &f.text, nullptr, "in the cause or frames"},
                  {"annotation", "annotation", &f.annotation, nullptr, "KEY:VALUE"}};
    std::string form = "<form class=\"filters\" method=\"get\" action=\"/\">";
    for (const auto& field : fields) {
        form += "<label>" + std::string(field.label) + "<input name=\"" + field.name + "\" value=\"" +
                HtmlText(*field.value) + "\" placeholder=\"" + field.hint + "\"" +
                (field.list ? std::string(" list=\"") + field.list + "\"" : "") + "></label>";
    }
    form += "<button type=\"submit\">Filter</button> <a href=\"/\">clear</a>";
    form += Datalist("versions", SortedVersions(versionSet)) + Datalist("modules", choices.modules) +
            Datalist("systems", choices.systems);
    return form + "</form>\n";
}

// Each annotation key of a bucket's reports and how its values are spread over them, the most
// frequent first: "plugin: scanner 71 %, viewer 29 %". A report without the key counts as
// "(none)", so the shares of a key add up to the bucket.
std::string AnnotationSpread(const std::vector<BucketReport>& reports) {
    static const std::string kNone = "(none)";
    std::map<std::string, std::map<std::string, size_t>> spread;
    for (const BucketReport& r : reports) {
        for (const auto& [key, value] : ReadAnnotationColumn(r.annotations)) ++spread[key][value];
    }
    if (spread.empty()) return "";
    std::string html = "<h2>Annotations</h2>\n<ul class=\"spread\">\n";
    for (auto& [key, values] : spread) {
        size_t with = 0;
        for (const auto& value : values) with += value.second;
        if (with < reports.size()) values[kNone] += reports.size() - with;
        std::vector<std::pair<std::string, size_t>> shares(values.begin(), values.end());
        // Most frequent first; among equals, by value, "(none)" last.
        std::stable_sort(shares.begin(), shares.end(), [](const auto& a, const auto& b) {
            if (a.second != b.second) return a.second > b.second;
            return a.first != kNone && b.first == kNone;
        });
        std::string line;
        for (const auto& [value, count] : shares) {
            const size_t percent = (count * 100 + reports.size() / 2) / reports.size();
            line += (line.empty() ? "" : ", ") + HtmlText(value) + " " + std::to_string(percent) + " %";
        }
        html += "<li><b>" + HtmlText(key) + "</b>: " + line + "</li>\n";
    }
    return html + "</ul>\n";
}

// A report's annotations, one row a key.
std::string AnnotationTable(const AnnotationPairs& annotations) {
    if (annotations.empty()) return "";
    std::string html = "<table class=\"annotations\">\n";
    for (const auto& [key, value] : annotations)
        html += "<tr><th>" + HtmlText(key) + "</th><td>" + HtmlText(value) + "</td></tr>\n";
    return html + "</table>\n";
}

class Dashboard {
  public:
    Dashboard(const ServeSettings& settings, ReportStore* store, Regrouper* regrouper)
        : s_(settings), store_(store), regrouper_(regrouper) {}

    // Each route holds the dashboard, which so lives as long as the server.
    static void Route(httplib::Server& server, const std::shared_ptr<Dashboard>& d) {
        server.Get("/", [d](const httplib::Request& req, httplib::Response& res) {
            if (d->MayShow(req, res)) d->Overview(req, res);
        });
        server.Get(R"(/buckets/([^/]*))", [d](const httplib::Request& req, httplib::Response& res) {
            if (d->MayShow(req, res)) d->BucketPage(req.matches[1], res);
        });
        server.Get(R"(/reports/([^/]*))", [d](const httplib::Request& req, httplib::Response& res) {
            if (d->MayShow(req, res)) d->ReportPage(req.matches[1], res);
        });
    }

  private:
    // The read rule of the API; a browser that is not logged in (no Authorization of its
    // own) gets the login page instead of the refusal.
    bool MayShow(const httplib::Request& req, httplib::Response& res) const {
        if (MayRead(s_, req, res)) return true;
        if (s_.logins && !req.has_header("Authorization"))
            LoginPage(res, res.status, *s_.logins, req.target, "");
        return false;
    }

    // The buckets of the page under the filter, the number of all of them and their reports.
    bool ListPage(const BucketFilter& filter, size_t page, std::vector<BucketRow>* rows, size_t* buckets,
                  int64_t* reports) {
        const size_t from = (page - 1) * kBucketsPerPage;
        if (IsEmpty(filter)) {
            BucketTotals totals;
            if (!store_->LargestBuckets(from, kBucketsPerPage, rows, &totals)) return false;
            *buckets = totals.buckets;
            *reports = totals.reports;
            return true;
        }
        std::vector<BucketRow> all;
        if (!store_->Buckets(filter, &all)) return false;
        *buckets = all.size();
        *reports = 0;
        for (const BucketRow& row : all) *reports += row.count;
        for (size_t i = from; i < all.size() && i < from + kBucketsPerPage; ++i) rows->push_back(all[i]);
        return true;
    }

    void Overview(const httplib::Request& req, httplib::Response& res) {
        BucketFilter filter;
        std::string reason;
        unsigned long page = 1;
        const std::string pageText = req.get_param_value("page");
        if (!ReadBucketFilter(req, &filter, &reason)) return ErrorPage(res, 400, reason);
        if (!pageText.empty() &&
            (pageText.size() > 6 || pageText.find_first_not_of("0123456789") != std::string::npos ||
             (page = std::stoul(pageText)) == 0))
            return ErrorPage(res, 400, "page needs a number from 1");
        std::vector<BucketRow> rows;
        size_t buckets = 0;
        int64_t reports = 0;
        std::map<std::string, BucketDays> days;
        FilterChoices choices;
        if (!ListPage(filter, page, &rows, &buckets, &reports) || !DaysOf(store_, filter, rows, &days) ||
            !store_->Choices(&choices))
            return ErrorPage(res, 503, "the database does not answer");
        const std::map<std::string, std::string> newest = NewestVersions(choices);

        // One axis of days for every row's chart: the last kSparkDays up to the newest shown.
        std::map<std::string, size_t> shownDays;
        for (const auto& bucket : days) {
            for (const auto& day : bucket.second.perDay) shownDays[day.first] = 0;
        }
        std::vector<std::string> axis;
        for (const auto& day : EveryDay(shownDays)) axis.push_back(day.first);
        if (axis.size() > kSparkDays) axis.erase(axis.begin(), axis.end() - kSparkDays);

        const std::string query = FilterQuery(filter);
        std::string body =
            std::string(s_.logins ? "<p class=\"session\"><a href=\"/logout\">Log out</a></p>\n" : "") +
            "<h1>Crash reports</h1>\n<p class=\"summary\">" + Counted(reports, "report") + " in " +
            Counted(static_cast<int64_t>(buckets), "bucket") + (query.empty() ? "" : " under the filter") +
            ". Times are the reports' local time.</p>\n" + FilterForm(filter, choices);
        body +=
            "<table id=\"buckets\">\n<colgroup><col style=\"width:6em\"><col><col style=\"width:9.5em\"><col "
            "style=\"width:9.5em\"><col style=\"width:8em\"><col style=\"width:" +
            std::to_string(std::max<size_t>(axis.size() * 4, 40) + 16) +
            "px\"></colgroup>\n<thead><tr><th class=\"n\">reports</th><th>bucket</th><th>first "
            "seen</th><th>last seen</th><th>versions</th><th>per day</th></tr></thead>\n<tbody>\n";
        for (const BucketRow& row : rows) {
            const BucketDays& d = days[row.id];
            const auto newIn = newest.find(row.firstMainModule);
            const bool isNew = newIn != newest.end() && newIn->second == row.firstVersion;
            body += "<tr data-bucket=\"" + HtmlText(row.id) + "\"><td class=\"n\">" +
                    std::to_string(row.count) + "</td><td><a href=\"/buckets/" + HtmlText(row.id) +
                    "\"><span class=\"cause\">" + HtmlText(Title(row)) + "</span></a>" +
                    (IsHangBucket(row) ? " <span class=\"hang\">hang</span>" : "") +
                    (isNew ? " <span class=\"new\">new in " + HtmlText(row.firstVersion) + "</span>" : "") +
                    "<br><code>" + HtmlText(row.signature) + "</code></td><td>" +
                    HtmlText(ShownTime(row.firstLocal)) + "</td><td>" + HtmlText(ShownTime(row.lastLocal)) +
                    "</td><td>" + HtmlText(Joined(SortedVersions(d.versions))) + "</td><td>" +
                    Sparkline(axis, d.perDay) + "</td></tr>\n";
        }
        body += "</tbody>\n</table>\n";
        if (rows.empty()) body += "<p>No bucket holds a report under this filter.</p>\n";
        const size_t pages = (buckets + kBucketsPerPage - 1) / kBucketsPerPage;
        if (pages > 1) {
            const std::string base = "/?" + query + (query.empty() ? "" : "&") + "page=";
            body +=
                "<nav class=\"pages\">page " + std::to_string(page) + " of " + std::to_string(pages) + ": ";
            if (page > 1)
                body +=
                    "<a rel=\"prev\" href=\"" + HtmlText(base + std::to_string(page - 1)) + "\">newer</a>";
            if (page < pages)
                body += "<a rel=\"next\" href=\"" + HtmlText(base + std::to_string(page + 1)) + "\">more</a>";
            body += "</nav>\n";
        }
        Page(res, 200,
             "zke: " + Counted(reports, "report") + " in " + Counted(static_cast<int64_t>(buckets), "bucket"),
             body);
    }

    // The report's text with the source lines of the symbol store under its frames, when a
    // store is given; notes gets what the symbolizer said.
    std::string Symbolized(const std::string& text, std::vector<std::string>* notes) const {
        if (regrouper_ == nullptr) return text;
        Report report;
        std::string error;
        if (!ReadReport(text.data(), text.size(), 1, &report, &error)) {
            notes->push_back("not symbolized: " + error);
            return text;
        }
        std::string said;
        const Annotations annotations =
            regrouper_->Current()->Annotate(report, [&](std::string_view message) { said.append(message); });
        std::string symbolized;
        WriteAnnotated(text, annotations, [&](std::string_view part) { symbolized.append(part); });
        for (size_t at = 0; at < said.size();) {
            const size_t end = std::min(said.find('\n', at), said.size());
            if (end > at) notes->push_back(said.substr(at, end - at));
            at = end + 1;
        }
        return symbolized;
    }

    // A report's text as a <pre>, the lines symbolizing added marked.
    static std::string ReportText(const std::string& text, const std::vector<std::string>& notes) {
        std::string pre = "<pre class=\"report\">";
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end + 1;
            const std::string line = text.substr(at, end - at);
            const bool added = line.rfind(kSourcePrefix, 0) == 0 || line.rfind(kInlinedIntoPrefix, 0) == 0;
            if (added) {
                const size_t ending = line.find_last_not_of("\r\n") + 1;
                pre += "<span class=\"src\">" + HtmlText(line.substr(0, ending)) + "</span>" +
                       HtmlText(line.substr(ending));
            } else {
                pre += HtmlText(line);
            }
            at = end;
        }
        pre += "</pre>\n";
        for (const std::string& note : notes) pre += "<p class=\"note\">" + HtmlText(note) + "</p>\n";
        return pre;
    }

    // A report with its text: 0, else the status of the page that says why not.
    int KeptReport(const std::string& id, StoredReport* report) {
        TextState state = TextState::kNoReport;
        if (!store_->Report(id, report, &state)) return 503;
        if (state == TextState::kKept) return 0;
        if (state == TextState::kNoReport) return 404;
        return state == TextState::kRemoved ? 410 : 500;
    }

    void BucketPage(const std::string& id, httplib::Response& res) {
        BucketRow row;
        std::vector<BucketReport> reports;
        if (!IsHex(id)) return ErrorPage(res, 404, "no bucket " + id + ": a bucket's id is hexadecimal");
        if (!store_->Bucket(id, &row, &reports)) return ErrorPage(res, 503, "the database does not answer");
        if (row.id.empty() || reports.empty()) return ErrorPage(res, 404, "no bucket " + id);
        std::map<std::string, size_t> perDay, perVersion;
        std::string first = reports.front().timeLocal, last = reports.front().timeLocal;
        for (const BucketReport& r : reports) {
            ++perDay[r.timeLocal.substr(0, 10)];
            ++perVersion[r.version.empty() ? "unknown" : r.version];
            first = std::min(first, r.timeLocal);
            last = std::max(last, r.timeLocal);
        }
        std::vector<std::pair<std::string, size_t>> versions(perVersion.begin(), perVersion.end());
        std::sort(versions.begin(), versions.end(),
                  [](const auto& a, const auto& b) { return VersionLess(a.first, b.first); });
        std::vector<std::string> versionNames;
        for (const auto& v : versions) versionNames.push_back(v.first);

        std::string body = "<p><a href=\"/\">All buckets</a></p>\n<h1 class=\"cause\">" +
                           HtmlText(Title(row)) + "</h1>\n<p><code class=\"signature\">" +
                           HtmlText(row.signature) + "</code></p>\n<p class=\"summary\">" +
                           Counted(static_cast<int64_t>(reports.size()), "report") + ", first seen " +
                           HtmlText(ShownTime(first)) + ", last seen " + HtmlText(ShownTime(last)) +
                           "; versions " + HtmlText(Joined(versionNames)) + ". Bucket <code>" +
                           HtmlText(row.id) + "</code>.</p>\n";
        body += "<div class=\"charts\">\n<figure><figcaption>Reports per version</figcaption>" +
                BarChart("per-version", versions) +
                "</figure>\n<figure><figcaption>Reports per day</figcaption>" +
                BarChart("per-day", EveryDay(perDay)) + "</figure>\n</div>\n" + AnnotationSpread(reports);

        // The newest report whose text is kept is the example.
        StoredReport example;
        std::string exampleId;
        for (size_t i = 0; i < reports.size() && i < kExampleTries && exampleId.empty(); ++i) {
            const BucketReport& r = reports[reports.size() - 1 - i];
            const int status = KeptReport(r.id, &example);
            if (status == 503) return ErrorPage(res, 503, "the database does not answer");
            if (status == 0) exampleId = r.id;
        }
        if (exampleId.empty()) {
            body += "<h2>Example report</h2>\n<p>Retention removed the text of its newest reports.</p>\n";
        } else {
            std::vector<std::string> notes;
            const std::string symbolized = Symbolized(example.text, &notes);
            body += "<h2>Example report: <a href=\"/reports/" + HtmlText(exampleId) + "\">" +
                    HtmlText(exampleId.substr(0, 16)) + "</a>" + (s_.symbols.empty() ? "" : " (symbolized)") +
                    "</h2>\n" + ReportText(CauseFirst(symbolized), notes);
        }

        body += "<h2>Reports</h2>\n";
        if (reports.size() > kReportsListed)
            body += "<p class=\"note\">The newest " + std::to_string(kReportsListed) + " of " +
                    std::to_string(reports.size()) + ".</p>\n";
        body +=
            "<table id=\"reports\">\n<thead><tr><th style=\"width:12em\">time</th><th "
            "style=\"width:9em\">version</th><th>report</th></tr></thead>\n<tbody>\n";
        for (size_t i = 0; i < reports.size() && i < kReportsListed; ++i) {
            const BucketReport& r = reports[reports.size() - 1 - i];
            body += "<tr data-report=\"" + HtmlText(r.id) + "\"><td>" + HtmlText(ShownTime(r.timeLocal)) +
                    "</td><td>" + HtmlText(r.version) + "</td><td><a href=\"/reports/" + HtmlText(r.id) +
                    "\"><code>" + HtmlText(r.id) + "</code></a>" + (r.cut ? kCutMark : "") + "</td></tr>\n";
        }
        body += "</tbody>\n</table>\n";
        Page(res, 200, "zke: bucket " + row.id, body);
    }

    void ReportPage(const std::string& id, httplib::Response& res) {
        if (!IsHex(id)) return ErrorPage(res, 404, "no report " + id + ": a report's id is hexadecimal");
        StoredReport r;
        const int status = KeptReport(id, &r);
        if (status != 0)
            return ErrorPage(res, status,
                             status == 503   ? "the database does not answer"
                             : status == 404 ? "no report " + id
                             : status == 410 ? "the report's text was removed by retention; its counts stay"
                                             : "the stored text of report " + id + " does not inflate");
        std::vector<std::string> notes;
        std::string body =
            "<p><a href=\"/\">All buckets</a> &gt; <a href=\"/buckets/" + HtmlText(r.bucket) + "\">bucket " +
            HtmlText(r.bucket) + "</a></p>\n<h1>" + HtmlText(r.exception) + " in " + HtmlText(r.module) +
            "</h1>\n<p class=\"summary\">" +
            HtmlText(Joined(
                {ShownTime(r.timeLocal), r.mainModule + (r.version.empty() ? "" : " " + r.version), r.os})) +
            ". <a href=\"/api/reports/" + HtmlText(id) + "\">The text as sent</a>.</p>\n" +
            (r.cut ? "<p class=\"note\">" + std::string(kCutMark) +
                         " Its writer did not finish this report: what follows is all there is of it.</p>\n"
                   : "") +
            AnnotationTable(ReadAnnotationColumn(r.annotations)) +
            ReportText(Symbolized(r.text, &notes), notes);
        Page(res, 200, "zke: report " + id.substr(0, 16), body);
    }

    const ServeSettings& s_;
    ReportStore* store_;
    Regrouper* regrouper_;  // null without a symbol store
};

}  // namespace

void AddDashboardRoutes(httplib::Server& server, const ServeSettings& settings, ReportStore* store,
                        Regrouper* regrouper) {
    Dashboard::Route(server, std::make_shared<Dashboard>(settings, store, regrouper));
    if (settings.logins) AddLoginRoutes(server, settings);
}

}  // namespace zkexhand
