/*
 * Serves the browser side of the crash report server: HTML pages built as strings from what the
 * report store returns, and forms that change a bucket's state. A request passes an access check,
 * then a handler reads its parameters, asks the store, escapes the texts with HtmlText and hands
 * the body to Page, which adds the head and headers. Bad input ends in an error page with status
 * 400, a store that does not answer in 503. With logins on, a session cookie opens the pages and a
 * CSRF token in hidden fields guards the forms.
 */
#include "serve/Dashboard.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "base/Hex.h"
#include "serve/Access.h"
#include "serve/AnnotationColumn.h"
#include "serve/BucketTriage.h"
#include "serve/PrepareReport.h"
#include "triage/Demangle.h"
#include "triage/HtmlPage.h"
#include "triage/Symbolizer.h"

namespace zkexhand {

namespace {

// Buckets on one page of the list; reports listed on a bucket's page; days in a row's chart.
constexpr size_t kBucketsPerPage = 100;
constexpr size_t kReportsListed = 500;
// A day takes 4 pixels in Sparkline, so 60 days make a chart 240 pixels wide.
constexpr size_t kSparkDays = 60;
// Versions in the front page's table, the newest; the API gives them all.
constexpr size_t kVersionsShown = 20;
// Reports tried, newest first, for a bucket's example whose text retention has not removed.
constexpr size_t kExampleTries = 20;
// The mark of a report its writer did not finish.
constexpr char kCutMark[] = " <span class=\"cut\" title=\"its writer did not finish it\">(cut)</span>";

// Written into the head of each page by Page, whose Content-Security-Policy allows inline styles
// but no stylesheet from a URL. The class names are those the functions below write, so a renamed
// class must change in both places.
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
    ".note,.installations{color:#666;font-size:12px}nav.pages{margin:.8em 0}nav.pages a{margin-right:1em}"
    ".state{border-radius:3px;padding:0 "
    ".35em;font-size:12px;white-space:nowrap;background:#e4e8ee;color:#333}"
    ".state.regressed{background:#c62828;color:#fff;font-weight:600}.state.resolved{background:#2e7d32;color:"
    "#fff}"
    "tr.regressed td{background:#fdecea}.where{color:#444}form.triage{display:inline-flex;gap:.4em;"
    "align-items:center;margin:0 1em .4em 0}form.triage input{font:inherit;width:8em}"
    "ol.frames{padding-left:2.2em}ol.frames li{margin:.15em 0}ol.frames li.fault{background:#fff4e5;"
    "border-left:3px solid #d9822b;padding-left:.4em}.fn{font-weight:600}.inl{color:#666;font-size:12px}";

// A parameter's value in a URL.
std::string UrlEncoded(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte above 127 would be negative and b >> 4 would index before
        // the digit table.
        const unsigned char b = static_cast<unsigned char>(c);
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '-' ||
            b == '.' || b == '_' || b == '~') {
            out += c;
        } else {
            // A space, byte 32, becomes "%20": 32 >> 4 is 2 and 32 & 15 is 0.
            out += '%';
            out += kUpperHexDigits[b >> 4];
            out += kUpperHexDigits[b & 15];
        }
    }
    return out;
}

// "2026-12-01T00:00:01.001" as "2026-12-01 00:00:01".
std::string ShownTime(const std::string& iso) {
    // The first 19 characters hold the date and the time to the second. A shorter text is kept
    // whole, and position 10 is looked at only when the text reaches that far.
    std::string shown = iso.substr(0, 19);
    if (shown.size() > 10 && shown[10] == 'T') shown[10] = ' ';
    return shown;
}

// Whether text has the form of an id: lower-case hexadecimal, at most 64 characters. What an empty
// text gives is up to IsHexText, so FormChange tests for that itself.
bool IsHex(const std::string& text) {
    return text.size() <= 64 && IsHexText(text, HexLetters::Lower);
}

// Writes a whole page. The title is escaped here, but body goes in as HTML, so a caller must
// already have escaped the texts of reports and requests in it.
void Page(httplib::Response& res, int status, const std::string& title, const std::string& body) {
    res.status = status;
    // The pages run no script and load nothing; a text that got past the escaping would still not run.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'self'");
    // The icon with empty data keeps a browser from asking the server for /favicon.ico; the
    // img-src data: of the policy above permits it.
    res.set_content(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta "
        "name=\"viewport\" content=\"width=device-width\">\n<link rel=\"icon\" href=\"data:,\">\n<title>" +
            HtmlText(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n" + body +
            "</body>\n</html>\n",
        "text/html; charset=utf-8");
}

// reason is escaped here, so callers pass plain text, ids taken from the URL included.
void ErrorPage(httplib::Response& res, int status, const std::string& reason) {
    Page(res, status, "zke: " + std::to_string(status),
         "<h1>" + std::to_string(status) + "</h1>\n<p class=\"reason\">" + HtmlText(reason) +
             "</p>\n<p><a href=\"/\">All buckets</a></p>\n");
}

// Where a login goes on to: a path of this server, else its first page.
std::string NextPage(const std::string& next) {
    // A browser reads a leading "//" as the start of another host and may take a backslash for a
    // slash, and a line break would end the Location header. So "/buckets/ab" is kept, while
    // "//other", a full URL and an empty text all give "/".
    const bool local = next.size() <= 2048 && next.rfind('/', 0) == 0 && next.rfind("//", 0) != 0 &&
                       next.find_first_of("\\\r\n") == std::string::npos;
    return local ? next : "/";
}

// Writes the login form, with the reason above it when there is one. Some callers pass next raw
// from the query or the request target, so it goes through NextPage before it is put in the hidden
// field. Without names, the field called password carries the token.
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

// Status 303 makes the browser fetch the target with GET after a POST, so reloading the page it
// lands on does not send the form again.
void Redirect(httplib::Response& res, const std::string& to) {
    res.status = 303;
    res.set_header("Location", to);
}

// The session cookie: only the server reads it, and no other site's page makes the browser send it.
std::string SessionCookie(const std::string& value, const Client& client, long seconds) {
    // With seconds 0 the browser drops the cookie, which is how the logout removes it. Secure is
    // added only for a client on a secure connection, since over plain HTTP browsers as a rule do
    // not keep or send such a cookie and the login would not last.
    return std::string(kSessionCookie) + "=" + value + "; Path=/; Max-Age=" + std::to_string(seconds) +
           "; HttpOnly; SameSite=Strict" + (client.secure ? "; Secure" : "");
}

// The login page, the login and the logout: a browser's session for the pages, by the token
// typed in or a name and password of the users file.
void AddLoginRoutes(httplib::Server& server, const ServeSettings& s) {
    // The handlers keep s by reference, so the settings must live as long as the server. This page
    // needs no session, as it is where one begins.
    server.Get("/login", [&s](const httplib::Request& req, httplib::Response& res) {
        LoginPage(res, 200, *s.logins, req.get_param_value("next"), "");
    });
    server.Post("/login", [&s](const httplib::Request& req, httplib::Response& res) {
        const Client client = ClientOf(s, req);
        unsigned retryAfter = 0;
        // Comes before the form is parsed and the password compared, so an address over its limit
        // gets 429 and the seconds to wait, and not whether its password was right.
        if (!s.logins->TakeAttempt(client.address, &retryAfter)) {
            res.set_header("Retry-After", std::to_string(retryAfter));
            return LoginPage(
                res, 429, *s.logins, "/",
                "Too many logins from this address; again in " + std::to_string(retryAfter) + " s.");
        }
        // Tested before the parsing, so the parser is given at most 4096 bytes.
        if (req.body.size() > 4096) return LoginPage(res, 413, *s.logins, "/", "The login form is too long.");
        httplib::Params form;
        httplib::detail::parse_query_text(req.body, form);
        // A field the form lacks reads as empty, so a missing name or password is compared as an
        // empty one and needs no case of its own.
        const auto field = [&form](const char* name) {
            const auto found = form.find(name);
            return found == form.end() ? std::string() : found->second;
        };
        // The hidden field comes back from the browser and can hold anything, so it is checked
        // again although LoginPage wrote a checked value.
        const std::string next = NextPage(field("next"));
        if (!s.logins->Matches(field("user"), field("password")))
            return LoginPage(res, 401, *s.logins, next,
                             s.logins->ByName() ? "Wrong name or password." : "Wrong token.");
        Logins::Session session;
        // With a token there is no name to keep, so the session starts under an empty one. The id
        // returned here is what the cookie carries.
        const std::string id = s.logins->Start(s.logins->ByName() ? field("user") : std::string(), &session);
        // The cookie's life is that of the session, converted to seconds for Max-Age.
        res.set_header(
            "Set-Cookie",
            SessionCookie(id, client, static_cast<long>(std::chrono::seconds(Logins::kSessionLife).count())));
        Redirect(res, next);
    });
    // The GET only shows the form; the logout itself is a POST with the session's CSRF token, so a
    // link or a prefetch cannot end a session. Without a session there is nothing to end, and the
    // browser goes to the first page.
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
        // A longer body is left unparsed, so it has no csrf field and is refused with 403 below.
        if (req.body.size() <= 4096) httplib::detail::parse_query_text(req.body, form);
        const auto csrf = form.find("csrf");
        // Find must come first: session.csrf holds a token to compare with only after a session
        // was found.
        if (!s.logins->Find(req, &session) || csrf == form.end() || !SameSecret(csrf->second, session.csrf))
            return ErrorPage(res, 403, "logging out needs the form of the logout page");
        s.logins->End(req);
        // Name and path are the same as at the login; with another path the browser would keep the
        // old cookie beside this one.
        res.set_header("Set-Cookie", SessionCookie("", ClientOf(s, req), 0));
        Redirect(res, "/");
    });
}

// Decides in ListPage whether the store can cut the page itself. A new filter field must be added
// here, in FilterQuery and in FilterForm; left out here, it would have no effect on the list when
// it is the only one set.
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

// The set holds the versions in the order of text, where "1.10" comes before "1.9", so they are
// sorted again with VersionLess.
std::vector<std::string> SortedVersions(const std::set<std::string>& versions) {
    std::vector<std::string> sorted(versions.begin(), versions.end());
    std::sort(sorted.begin(), sorted.end(), VersionLess);
    return sorted;
}

// "1 report", "2 reports".
std::string Counted(int64_t count, const char* what) {
    // Only exactly 1 is singular, so 0 gives "0 reports". The plural is made by adding an s, which
    // what must allow.
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// Whether a bucket holds hang reports (its signature text says so).
bool IsHangBucket(const BucketRow& row) {
    // Searching backwards from position 0 tests the start of the text alone. The two spaces keep a
    // longer word that begins like the mark from matching.
    return row.signature.rfind(std::string(kHangMark) + "  ", 0) == 0;
}

// The first frame of a signature's text ("... frames a < b < c"), or "".
std::string TopFrame(const std::string& signature) {
    const size_t frames = signature.find("frames ");
    if (frames == std::string::npos) return "";
    // 7 is the length of "frames ". For "frames a < b" the name starts at 7 and " < " is at 8, so
    // one character, "a", is taken. With a single frame find gives npos, and the length is then
    // beyond the text, so substr takes the rest.
    const size_t from = frames + 7;
    return signature.substr(from, signature.find(" < ", from) - from);
}

// The exception and the frame it came from, in one line: "ACCESS_VIOLATION in Host.exe!Level3".
std::string Where(const BucketRow& row) {
    // Either part may be missing; when both are, the result is empty and Title falls back to the
    // id.
    std::string top = TopFrame(row.signature);
    if (row.exception.empty()) return top;
    return top.empty() ? row.exception : row.exception + " in " + top;
}

// What a bucket is called: its cause, else (a fault with no cause line) where it happened.
std::string Title(const BucketRow& row) {
    if (!row.cause.empty()) return row.cause;
    const std::string where = Where(row);
    // The id as a last resort keeps the link of the front page from having no text to click on.
    return where.empty() ? "bucket " + row.id : where;
}

// The badge of a bucket's state; none for an open one.
std::string StateBadge(const BucketRow& row) {
    const BucketState& t = row.triage;
    if (t.state == "open") return "";
    std::string text = t.state;
    if (t.state == "resolved" && !t.version.empty()) text += " in " + t.version;
    // An ignored bucket can have both limits: with a count of 3 and a date the badge reads
    // "ignored for 3 more reports until" and the date. A limit of 0 is none and adds nothing.
    if (t.state == "ignored" && t.ignoreCount > 0) text += " for " + Counted(t.ignoreCount, "more report");
    if (t.state == "ignored" && t.ignoreUntil > 0) text += " until " + DateOf(t.ignoreUntil);
    // The state serves as a class as well as a text, so the colours in kStyle depend on the words
    // "regressed" and "resolved".
    return " <span class=\"state " + HtmlText(t.state) + "\">" + HtmlText(text) + "</span>";
}

// The items that are not empty, with commas between.
std::string Joined(const std::vector<std::string>& items) {
    std::string joined;
    for (const std::string& item : items) {
        // Looks at what is joined so far, not at the position, so empty items at the start leave
        // no comma in front.
        if (!item.empty()) joined += (joined.empty() ? "" : ", ") + item;
    }
    return joined;
}

// A share of the whole as a percentage with one decimal ("99.5 %"); a dash for none.
std::string Percent(int64_t part, int64_t whole) {
    // An HTML entity, so the result goes into the page without HtmlText.
    if (whole <= 0) return "&ndash;";
    // Rounds to the nearest tenth in integers: 199 of 200 gives (199000 + 100) / 200 = 995, shown
    // as "99.5 %". A high share can round up to the whole: 9999 of 10000 shows as "100.0 %".
    const int64_t tenths = (part * 1000 + whole / 2) / whole;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " %";
}

// The runs of each version and how they ended; crash-free: neither crashed nor ended abnormally
// (a run that died with no report and no end: a fail-fast exit, a kill, power loss).
std::string VersionsTable(const std::vector<VersionRates>& versions) {
    // Without versions the "Buckets" heading is left out too, since it only parts the two tables.
    if (versions.empty()) return "";
    // The module column is written only when the rows name more than one module.
    const bool modules = std::any_of(versions.begin(), versions.end(), [&](const VersionRates& v) {
        return v.module != versions.front().module;
    });
    std::string html =
        "<h2>Versions</h2>\n<table id=\"versions\">\n<thead><tr>" +
        std::string(modules ? "<th>module</th>" : "") +
        "<th>version</th><th class=\"n\">sessions</th><th class=\"n\">crashed</th><th "
        "class=\"n\">abnormal</th><th class=\"n\">hung</th><th class=\"n\">crash-free sessions</th><th "
        "class=\"n\">installations</th><th class=\"n\">crash-free installations</th></tr></thead>\n<tbody>\n";
    // The store gives each module's versions newest first: the newest of all modules stay.
    std::vector<const VersionRates*> shown;
    // Pointers into versions, so the loop below can tell a row by its address: two modules may
    // have rows with the same version.
    for (const VersionRates& v : versions) shown.push_back(&v);
    // The arguments are swapped to put the newest first. Being stable, the sort keeps the store's
    // order among equal versions of different modules.
    std::stable_sort(shown.begin(), shown.end(), [](const VersionRates* a, const VersionRates* b) {
        return VersionLess(b->version, a->version);
    });
    if (shown.size() > kVersionsShown) shown.resize(kVersionsShown);
    // Walks versions, not shown, so the rows stay grouped as the store gave them although the cut
    // was made over all modules. The search is over at most 20 pointers a row.
    for (const VersionRates& v : versions) {
        if (std::find(shown.begin(), shown.end(), &v) == shown.end()) continue;
        // A hung session still counts as crash-free: 200 sessions with 3 crashed, 1 abnormal and 5
        // hung give 196 of 200, "98.0 %".
        html += "<tr>" + (modules ? "<td>" + HtmlText(v.module) + "</td>" : std::string()) + "<td>" +
                HtmlText(v.version.empty() ? "(none)" : v.version) + "</td><td class=\"n\">" +
                std::to_string(v.sessions) + "</td><td class=\"n\">" + std::to_string(v.crashed) +
                "</td><td class=\"n\">" + std::to_string(v.abnormal) + "</td><td class=\"n\">" +
                std::to_string(v.hung) + "</td><td class=\"n\">" +
                Percent(v.sessions - v.crashed - v.abnormal, v.sessions) + "</td><td class=\"n\">" +
                std::to_string(v.installations) + "</td><td class=\"n\">" +
                Percent(v.installations - v.failingInstallations, v.installations) + "</td></tr>\n";
    }
    html += "</tbody>\n</table>\n";
    if (versions.size() > shown.size())
        html += "<p class=\"note\">The newest " + std::to_string(shown.size()) + " of " +
                std::to_string(versions.size()) +
                " versions; <a href=\"/api/versions\">/api/versions</a> gives all.</p>\n";
    return html + "<h2>Buckets</h2>\n";
}

// A small chart of a bucket's reports on each of the days given.
std::string Sparkline(const std::vector<std::string>& days, const std::map<std::string, size_t>& perDay) {
    // Starts at 1 so that the division below has no zero divisor for a bucket without days. The
    // busiest day counts even when the axis has cut it off.
    size_t top = 1;
    for (const auto& day : perDay) top = std::max(top, day.second);
    constexpr size_t kBar = 3, kGap = 1, kHeight = 22;
    std::string svg = "<svg class=\"spark\" width=\"" + std::to_string(days.size() * (kBar + kGap)) +
                      "\" height=\"" + std::to_string(kHeight) + "\" role=\"img\">";
    for (size_t i = 0; i < days.size(); ++i) {
        const auto found = perDay.find(days[i]);
        const size_t count = found == perDay.end() ? 0 : found->second;
        // A bar's share of the busiest day, rounded down but at least 2, so a day with few reports
        // stands out from an empty day's faint 1. With top 50, 25 reports give 25 * 22 / 50 = 11,
        // and 1 report gives 0, drawn as 2.
        const size_t h = count == 0 ? 1 : std::max<size_t>(2, count * kHeight / top);
        // In SVG y grows downwards, so a bar starts at kHeight - h to stand on the bottom edge.
        // The title shows the day and count under the pointer, with no script.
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
        // In a module's only version every bucket would be new, which would tell a reader nothing,
        // so such a module gets no entry.
        if (versions.size() < 2) continue;
        newest[module] = *std::max_element(versions.begin(), versions.end(), VersionLess);
    }
    return newest;
}

// Suggestions for a field; the browser still accepts other text in it. id must be the name in the
// list attribute that FilterForm writes for the field.
std::string Datalist(const char* id, const std::vector<std::string>& values) {
    std::string list = "<datalist id=\"" + std::string(id) + "\">";
    for (const std::string& value : values) {
        if (!value.empty()) list += "<option value=\"" + HtmlText(value) + "\">";
    }
    return list + "</datalist>";
}

// The filter as a query string without the "?", so that the links for paging and for ignored
// buckets keep it. The names must be those of the inputs in FilterForm, as both lead to the same
// handler. Version 1.2 and module a.dll give "version=1.2&module=a.dll"; no filter gives an empty
// text.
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

// Sends its fields with GET, so a filtered list has a URL that can be kept or passed on. Neither
// the page number nor "ignored" is among them, so filtering starts at the first page of the
// buckets not ignored.
std::string FilterForm(const BucketFilter& f, const FilterChoices& choices) {
    // A set, so a version that several modules share is offered once.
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
    // The present values are filled in again, so one field can be changed without typing the
    // others. A field whose list is null gets no suggestions.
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
        // Added, not assigned, because a report may carry the text "(none)" as its own value. The
        // values then sum to the number of reports.
        if (with < reports.size()) values[kNone] += reports.size() - with;
        std::vector<std::pair<std::string, size_t>> shares(values.begin(), values.end());
        // Most frequent first; among equals, by value, "(none)" last.
        std::stable_sort(shares.begin(), shares.end(), [](const auto& a, const auto& b) {
            // The pairs come from a map, so they are in the order of their values already, and the
            // stable sort keeps that order among equal counts.
            if (a.second != b.second) return a.second > b.second;
            // Among equal counts this only moves "(none)" back; two other values compare as equal
            // both ways when neither is "(none)" only through the stable order.
            return a.first != kNone && b.first == kNone;
        });
        std::string line;
        for (const auto& [value, count] : shares) {
            // Rounds to the nearest whole: 5 of 7 reports give (500 + 3) / 7 = 71, and the other 2
            // give 29. Each share is rounded by itself, so three equal ones show 33 % each. There
            // is a report to divide by, since spread would be empty otherwise.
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

// "0x0040123A".
std::string HexAddress(uint32_t value) {
    // Room for the 8 digits and no terminating zero, hence the length given to the string below.
    char digits[8];
    WriteHex(digits, value, 8);
    return "0x" + std::string(digits, 8);
}

// A source line as "function (file:line)", or the function alone.
std::string SourceText(const SourceLine& source) {
    if (source.file.empty()) return source.function;
    return source.function + " (" + source.file + ":" + std::to_string(source.line) + ")";
}

// The walk's frames as a list: module, function, source file and line, and the functions
// inlined there; the frame at the faulting address (else the first) marked.
std::string CallStack(const Report& report, const Annotations& annotations) {
    const std::vector<StackFrame>& frames = report.parsed.frames;
    if (frames.empty()) return "";
    // Joins an annotation to its frame by where its place begins in the report's text, which for a
    // frame is the start of its logical address. The annotations must therefore have been made
    // from this same report.
    std::map<size_t, const Annotation*> byPlace;
    for (const Annotation& a : annotations) byPlace[a.place.begin] = &a;
    // Stays at the first frame when none has the address in eip; when several have it, the first
    // of them is marked.
    size_t fault = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].address == report.eip) {
            fault = i;
            break;
        }
    }
    std::string html = "<h2>Call stack</h2>\n<ol class=\"frames\">\n";
    for (size_t i = 0; i < frames.size(); ++i) {
        const StackFrame& f = frames[i];
        // Keeps what follows the last slash of either kind: "C:\app\Host.exe" gives "Host.exe". A
        // name without a slash is kept whole.
        const size_t slash = f.filename.find_last_of("\\/");
        const std::string module = slash == std::string::npos ? f.filename : f.filename.substr(slash + 1);
        const auto found = byPlace.find(f.logicalAddressLine.begin);
        // An annotation without sources counts as none, so front() below has an element to return
        // and the frame is shown by its symbol, export or address instead.
        const std::vector<SourceLine>* sources =
            found == byPlace.end() || found->second->sources.empty() ? nullptr : &found->second->sources;
        html += std::string(i == fault ? "<li class=\"fault\" title=\"the faulting frame\">" : "<li>") +
                "<code>" + HtmlText(module) + "</code> ";
        // Takes the most telling name there is: source lines first, then a symbol, then an export,
        // and last the bare section and offset. The frame's address follows in each case.
        if (sources != nullptr) {
            // The first source is the innermost function; those after it are the functions it was
            // inlined into, and each gets a line of its own.
            const SourceLine& inner = sources->front();
            html += "<span class=\"fn\">" + HtmlText(inner.function) + "</span>";
            if (!inner.file.empty())
                html += " <span class=\"src\">" + HtmlText(inner.file + ":" + std::to_string(inner.line)) +
                        "</span>";
            for (size_t k = 1; k < sources->size(); ++k)
                html +=
                    "<br><span class=\"inl\">inlined into " + HtmlText(SourceText((*sources)[k])) + "</span>";
        } else if (f.hasSymbol) {
            html += "<span class=\"fn\">" + HtmlText(DemangledName(f.symbol)) + "</span> +" +
                    HexAddress(f.symbolOffset);
        } else if (f.hasExport) {
            html += "<span class=\"fn\">" + HtmlText(f.exportName) + "</span> +" + HexAddress(f.exportOffset);
        } else {
            char place[16];
            // A section of 4 digits, a colon, 8 digits and the terminating zero take 14 of the 16
            // bytes, as in "0001:0000123A"; snprintf would cut a longer text rather than write
            // past the end.
            std::snprintf(place, sizeof place, "%04X:%08X", f.section, f.offset);
            html += "<span class=\"addr\">" + std::string(place) + "</span>";
        }
        html += " <span class=\"note\">" + HexAddress(f.address) + "</span></li>\n";
    }
    return html + "</ol>\n";
}

// The forms that change a bucket's state, or undo its merge; csrf: the session's token, empty
// without logins.
std::string TriageForms(const BucketRow& row, const std::string& csrf) {
    const std::string action = "/buckets/" + HtmlText(row.id);
    // Goes into each form here; MayChangeByForm compares it with the session's token, and without
    // logins does not look at it.
    const std::string hidden = "<input type=\"hidden\" name=\"csrf\" value=\"" + HtmlText(csrf) + "\">";
    // A merged bucket offers the undo alone: its reports are counted by the other bucket, whose
    // page has the forms for the state.
    if (!row.aliasOf.empty())
        return "<p>Merged into <a href=\"/buckets/" + HtmlText(row.aliasOf) + "\">bucket " +
               HtmlText(row.aliasOf) +
               "</a>, which counts its reports.</p>\n<form class=\"triage unmerge\" method=\"post\" "
               "action=\"" +
               action + "/unmerge\">" + hidden + "<button type=\"submit\">Undo the merge</button></form>\n";
    // name is the form's class and also chooses the route: "merge" posts to /merge, the others to
    // /state, where the hidden field state says which state is meant. fields and button go in as
    // HTML, so they must stay fixed texts.
    const auto form = [&](const char* name, const std::string& fields, const char* button) {
        return "<form class=\"triage " + std::string(name) + "\" method=\"post\" action=\"" + action + "/" +
               (std::string(name) == "merge" ? "merge" : "state") + "\">" + hidden + fields +
               "<button type=\"submit\">" + button + "</button></form>";
    };
    std::string html = "<div class=\"triage\">";
    // An open bucket needs no way back to open. The other forms are offered in each state, so a
    // resolved bucket can be ignored without opening it first.
    if (row.triage.state != "open")
        html += form("open", "<input type=\"hidden\" name=\"state\" value=\"open\">", "Open again");
    html += form("resolve",
                 "<input type=\"hidden\" name=\"state\" value=\"resolved\"><input name=\"version\" "
                 "placeholder=\"in version\" aria-label=\"resolved in version\">",
                 "Resolve");
    html += form("ignore",
                 "<input type=\"hidden\" name=\"state\" value=\"ignored\"><input name=\"reports\" "
                 "placeholder=\"for N reports\" aria-label=\"ignored for reports\"><input name=\"until\" "
                 "placeholder=\"until YYYY-MM-DD\" aria-label=\"ignored until\">",
                 "Ignore");
    html += form("merge",
                 "<input name=\"into\" placeholder=\"bucket id\" aria-label=\"merge into bucket\" required>",
                 "Merge into");
    return html + "</div>\n";
}

// Answers the routes for buckets and reports. It holds no data of its own between requests: what a
// page shows is read from the store for that request and kept in local variables, so the handlers
// share one object with no lock here.
class Dashboard {
  public:
    Dashboard(const ServeSettings& settings, ReportStore* store, Regrouper* regrouper)
        : s_(settings), store_(store), regrouper_(regrouper) {}

    // Each route holds the dashboard, which so lives as long as the server.
    static void Route(httplib::Server& server, const std::shared_ptr<Dashboard>& d) {
        server.Get("/", [d](const httplib::Request& req, httplib::Response& res) {
            if (d->MayShow(req, res)) d->Overview(req, res);
        });
        // Takes any text up to the next slash, so a malformed id reaches BucketPage and gets its
        // 404 page with a reason.
        server.Get(R"(/buckets/([^/]*))", [d](const httplib::Request& req, httplib::Response& res) {
            if (d->MayShow(req, res)) d->BucketPage(req, req.matches[1], res);
        });
        // Here the pattern lets only hexadecimal ids through. MayShow is not asked first, because
        // FormChange makes its own check, which needs the fields in the body.
        server.Post(R"(/buckets/([0-9a-f]+)/(state|merge|unmerge))",
                    [d](const httplib::Request& req, httplib::Response& res) {
                        d->FormChange(req, req.matches[1], req.matches[2], res);
                    });
        server.Get(R"(/reports/([^/]*))", [d](const httplib::Request& req, httplib::Response& res) {
            if (d->MayShow(req, res)) d->ReportPage(req.matches[1], res);
        });
    }

  private:
    // The read rule of the API; a browser that is not logged in (no Authorization of its
    // own) gets the login page instead of the refusal.
    bool MayShow(const httplib::Request& req, httplib::Response& res) const {
        // A refusal is already written to res at this point. Its status is kept and the body
        // replaced by the login form, which leads back to req.target after the login.
        if (MayRead(s_, req, res)) return true;
        if (s_.logins && !req.has_header("Authorization"))
            LoginPage(res, res.status, *s_.logins, req.target, "");
        return false;
    }

    // The buckets of the page under the filter, those ignored or the others, the number of all
    // of them and their reports, and of the ignored buckets.
    bool ListPage(const BucketFilter& filter, size_t page, bool ignored, std::vector<BucketRow>* rows,
                  BucketTotals* totals) {
        // Pages count from 1, so page 3 starts at row 200. A page of 0 would wrap round to a huge
        // number; Overview refuses it before the call.
        const size_t from = (page - 1) * kBucketsPerPage;
        // Without a filter the store cuts the page and counts the totals. With one, all matching
        // buckets are read, and both are done below.
        if (IsEmpty(filter)) return store_->LargestBuckets(from, kBucketsPerPage, rows, totals, ignored);
        std::vector<BucketRow> all;
        if (!store_->Buckets(filter, &all)) return false;
        *totals = BucketTotals{};
        size_t shown = 0;
        for (const BucketRow& row : all) {
            const bool isIgnored = row.triage.state == "ignored";
            // Counted before the row can be skipped, since the totals cover both kinds: the page
            // also tells how many buckets it leaves out.
            ++totals->buckets;
            totals->reports += row.count;
            totals->ignored += isIgnored ? 1 : 0;
            totals->ignoredReports += isIgnored ? row.count : 0;
            if (isIgnored != ignored) continue;
            // No early end when the page is full: the loop must reach the last row for the totals.
            // Only rows of the wanted kind advance shown, so a page is full even when other rows
            // lie between.
            if (shown >= from && shown < from + kBucketsPerPage) rows->push_back(row);
            ++shown;
        }
        return true;
    }

    // Builds the front page: the filter and the versions over the list of buckets. The parameters
    // are all checked before the first query, so a bad one costs the database nothing.
    void Overview(const httplib::Request& req, httplib::Response& res) {
        BucketFilter filter;
        std::string reason;
        unsigned long page = 1;
        const std::string pageText = req.get_param_value("page");
        if (!ReadBucketFilter(req, &filter, &reason)) return ErrorPage(res, 400, reason);
        // At most 6 digits and nothing else, tested before std::stoul, which therefore cannot
        // throw or overflow here; a sign or a space, which it would accept, is refused too. The
        // last test also stores the number in page, and turns "0" away.
        if (!pageText.empty() &&
            (pageText.size() > 6 || pageText.find_first_not_of("0123456789") != std::string::npos ||
             (page = std::stoul(pageText)) == 0))
            return ErrorPage(res, 400, "page needs a number from 1");
        const bool ignored = req.get_param_value("ignored") == "1";
        std::vector<BucketRow> rows;
        BucketTotals totals;
        std::map<std::string, BucketDays> days;
        FilterChoices choices;
        std::vector<VersionRates> versions;
        int64_t startedFrom = 0, startedTo = 0;
        if (!ReadTimeSpan(req, &startedFrom, &startedTo, &reason)) return ErrorPage(res, 400, reason);
        // The order matters: DaysOf asks about the rows ListPage has just found. The first query
        // that fails stops the rest.
        if (!ListPage(filter, page, ignored, &rows, &totals) || !DaysOf(store_, filter, rows, &days) ||
            !store_->Choices(&choices) || !store_->Versions(startedFrom, startedTo, &versions))
            return ErrorPage(res, 503, "the database does not answer");
        // The list shows the buckets not ignored, or (ignored=1) those that are.
        const size_t buckets = ignored ? totals.ignored : totals.buckets - totals.ignored;
        const int64_t reports = ignored ? totals.ignoredReports : totals.reports - totals.ignoredReports;
        const std::map<std::string, std::string> newest = NewestVersions(choices);

        // One axis of days for every row's chart: the last kSparkDays up to the newest shown.
        std::map<std::string, size_t> shownDays;
        // Only the days are used, hence the count of 0; the counts for the charts come from each
        // bucket's own map.
        for (const auto& bucket : days) {
            for (const auto& day : bucket.second.perDay) shownDays[day.first] = 0;
        }
        std::vector<std::string> axis;
        for (const auto& day : EveryDay(shownDays)) axis.push_back(day.first);
        // Drops the oldest days from the front. With 75 days the first 15 go, for all rows alike,
        // so the charts of two buckets can be compared column by column.
        if (axis.size() > kSparkDays) axis.erase(axis.begin(), axis.end() - kSparkDays);

        // query has no "?" so that it can stand alone or be extended; listed is ready for one more
        // parameter, being "/?" without a filter and "/?version=1.2&" with one.
        const std::string query = FilterQuery(filter);
        const std::string listed = "/?" + query + (query.empty() ? "" : "&");
        std::string others;
        if (ignored)
            others = " <a class=\"ignored\" href=\"" + HtmlText(query.empty() ? "/" : "/?" + query) +
                     "\">the others</a>";
        else if (totals.ignored > 0)
            others = " <a class=\"ignored\" href=\"" + HtmlText(listed + "ignored=1") + "\">" +
                     std::to_string(totals.ignored) + " ignored</a>";
        // The numbers in the summary are those of the whole list, not of the rows on this page.
        std::string body =
            std::string(s_.logins ? "<p class=\"session\"><a href=\"/logout\">Log out</a></p>\n" : "") +
            "<h1>Crash reports</h1>\n<p class=\"summary\">" + Counted(reports, "report") + " in " +
            Counted(static_cast<int64_t>(buckets), ignored ? "ignored bucket" : "bucket") +
            (query.empty() ? "" : " under the filter") + "." + others +
            " Times are the reports' local time.</p>\n" + FilterForm(filter, choices) +
            VersionsTable(versions);
        // kStyle fixes the table's layout, so a wide chart would not widen its column; the width
        // is worked out from the axis instead: 4 pixels a day, at least 40, and 16 more. 60 days
        // give 256.
        body +=
            "<table id=\"buckets\">\n<colgroup><col style=\"width:7.5em\"><col><col "
            "style=\"width:9.5em\"><col "
            "style=\"width:9.5em\"><col style=\"width:8em\"><col style=\"width:" +
            std::to_string(std::max<size_t>(axis.size() * 4, 40) + 16) +
            "px\"></colgroup>\n<thead><tr><th class=\"n\">reports<br>installations</th><th>bucket</th>"
            "<th>first seen</th><th>last seen</th><th>versions</th><th>per day</th></tr></thead>\n<tbody>\n";
        for (const BucketRow& row : rows) {
            // For a bucket that DaysOf found nothing for, this adds an empty entry, which gives no
            // versions and a chart of faint bars only.
            const BucketDays& d = days[row.id];
            const auto newIn = newest.find(row.firstMainModule);
            // New means that the bucket's first report came from the newest version of its main
            // module. A module with one version is not in newest, so its buckets get no such
            // badge.
            const bool isNew = newIn != newest.end() && newIn->second == row.firstVersion;
            body += "<tr data-bucket=\"" + HtmlText(row.id) + "\" data-state=\"" +
                    HtmlText(row.triage.state) + "\"" +
                    (row.triage.state == "regressed" ? " class=\"regressed\"" : "") + "><td class=\"n\">" +
                    std::to_string(row.count) + "<br><span class=\"installations\" title=\"installations\">" +
                    std::to_string(row.installations) + "</span></td><td><a href=\"/buckets/" +
                    HtmlText(row.id) + "\"><span class=\"cause\">" + HtmlText(Title(row)) + "</span></a>" +
                    (IsHangBucket(row) ? " <span class=\"hang\">hang</span>" : "") +
                    (isNew ? " <span class=\"new\">new in " + HtmlText(row.firstVersion) + "</span>" : "") +
                    StateBadge(row) + "<br><code class=\"where\" title=\"" + HtmlText(row.signature) + "\">" +
                    HtmlText(Where(row)) + "</code></td><td>" + HtmlText(ShownTime(row.firstLocal)) +
                    "</td><td>" + HtmlText(ShownTime(row.lastLocal)) + "</td><td>" +
                    HtmlText(Joined(SortedVersions(d.versions))) + "</td><td>" + Sparkline(axis, d.perDay) +
                    "</td></tr>\n";
        }
        body += "</tbody>\n</table>\n";
        if (rows.empty()) body += "<p>No bucket holds a report under this filter.</p>\n";
        // Rounded up: 100 buckets make 1 page, 101 make 2.
        const size_t pages = (buckets + kBucketsPerPage - 1) / kBucketsPerPage;
        if (pages > 1) {
            // Carries the filter and the kind of list to the neighbouring pages; without
            // "ignored=1" the next page would come from the other list.
            const std::string base = listed + (ignored ? "ignored=1&" : "") + "page=";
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

    // The report read from its text and what the symbol store, when there is one, says of its
    // lines; notes gets what the symbolizer said. False when the text does not read.
    bool Annotated(const std::string& text, Report* report, Annotations* annotations,
                   std::vector<std::string>* notes) const {
        std::string error;
        if (!ReadReport(text.data(), text.size(), 1, report, &error)) {
            // The note is left only where symbolizing was to be expected; without a symbol store
            // the page shows the text and says nothing of it.
            if (regrouper_ != nullptr) notes->push_back("not symbolized: " + error);
            return false;
        }
        // True all the same: the frames and cause lines of the parsed report are of use without
        // source lines.
        if (regrouper_ == nullptr) return true;
        std::string said;
        *annotations =
            regrouper_->Current()->Annotate(*report, [&](std::string_view message) { said.append(message); });
        // What the symbolizer said may have come in pieces, so it is joined first and cut into
        // lines here. Blank lines give no note: "a\n\nb" gives "a" and "b". Without a last line
        // break find gives npos, and min turns that into the end of the text.
        for (size_t at = 0; at < said.size();) {
            const size_t end = std::min(said.find('\n', at), said.size());
            if (end > at) notes->push_back(said.substr(at, end - at));
            at = end + 1;
        }
        return true;
    }

    // The report's text with the source lines of the symbol store under its frames.
    static std::string Symbolized(const std::string& text, const Annotations& annotations) {
        // With nothing to add, the text goes back unchanged.
        if (annotations.empty()) return text;
        std::string symbolized;
        WriteAnnotated(text, annotations, [&](std::string_view part) { symbolized.append(part); });
        return symbolized;
    }

    // Does the reading, annotating and writing in one call for a page that needs no parsed report.
    // When the text does not read, annotations stays empty and the text comes back as it was, with
    // the reason in notes if there is a symbol store.
    std::string Symbolized(const std::string& text, std::vector<std::string>* notes) const {
        Report report;
        Annotations annotations;
        Annotated(text, &report, &annotations, notes);
        return Symbolized(text, annotations);
    }

    // A report's text as a <pre>, the lines symbolizing added marked.
    static std::string ReportText(const std::string& text, const std::vector<std::string>& notes) {
        std::string pre = "<pre class=\"report\">";
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            // The line break stays part of its line, so the pieces put together are the whole text
            // again; a last line without one ends with the text.
            end = end == std::string::npos ? text.size() : end + 1;
            const std::string line = text.substr(at, end - at);
            // An added line is known by its prefix alone, so these constants must be the ones the
            // annotating code writes.
            const bool added = line.rfind(kSourcePrefix, 0) == 0 || line.rfind(kInlinedIntoPrefix, 0) == 0;
            if (added) {
                // The line break stays outside the span, so the mark covers only the words.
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
        // False here means that the database gave no answer; what became of the text is told by
        // state.
        if (!store_->Report(id, report, &state)) return 503;
        if (state == TextState::kKept) return 0;
        if (state == TextState::kNoReport) return 404;
        // 410 says that the text was here and was removed, unlike the 404 for an id the store does
        // not have. Other states give 500.
        return state == TextState::kRemoved ? 410 : 500;
    }

    // The session's CSRF token for the page's forms; empty without logins (or for a request
    // with the token, which has no session).
    std::string CsrfOf(const httplib::Request& req) const {
        Logins::Session session;
        // s_.logins is null without logins, so it is tested before Find is called on it.
        return s_.logins && s_.logins->Find(req, &session) ? session.csrf : std::string();
    }

    // A form of a page that changes something: with logins the session's own form (its CSRF
    // token in the field csrf) or the token; without, a client that may read, and a browser's
    // form only from a page of this server (a page elsewhere can post to a loopback server too).
    bool MayChangeByForm(const httplib::Request& req, const httplib::Params& form,
                         httplib::Response& res) const {
        if (!s_.logins) {
            // Browsers name the page's site in Origin when they post a form. It has to match this
            // host, under http or https, since a proxy in front may speak TLS. Without the header,
            // as from a command-line client, MayRead alone decides.
            const std::string origin = req.get_header_value("Origin");
            if (!origin.empty() && origin != "http://" + req.get_header_value("Host") &&
                origin != "https://" + req.get_header_value("Host")) {
                ErrorPage(res, 403, "a change needs a form of this server's pages");
                return false;
            }
            return MayRead(s_, req, res);
        }
        // A request with its own Authorization header does not rest on a session, so it has no
        // CSRF token to show and is judged by MayRead.
        if (req.has_header("Authorization")) return MayRead(s_, req, res);
        Logins::Session session;
        const auto csrf = form.find("csrf");
        // The token is compared with that of the session the request belongs to, so a token from
        // another session does not pass.
        if (s_.logins->Find(req, &session) && csrf != form.end() && SameSecret(csrf->second, session.csrf))
            return true;
        ErrorPage(res, 403, "a change needs the form of a bucket's page, logged in");
        return false;
    }

    // The bucket page's forms: a state, a merge, a merge undone; then the page of the bucket
    // that counts the reports.
    void FormChange(const httplib::Request& req, const std::string& id, const std::string& change,
                    httplib::Response& res) {
        httplib::Params form;
        if (req.body.size() > 4096) return ErrorPage(res, 413, "the form is longer than a change needs");
        httplib::detail::parse_query_text(req.body, form);
        // The parsing had to come first, because the CSRF token is one of the fields. A refusal
        // has already been written to res.
        if (!MayChangeByForm(req, form, res)) return;
        const auto field = [&form](const char* name) {
            const auto found = form.find(name);
            return found == form.end() ? std::string() : found->second;
        };
        std::string reason;
        Triage outcome = Triage::kDone;
        // The page shown afterwards: this bucket, or after a merge the one merged into, which then
        // counts the reports.
        std::string next = id;
        if (change == "state") {
            BucketState state;
            // One reading of the clock serves both the checking of the form and the stored change,
            // so the two cannot disagree.
            const int64_t now = static_cast<int64_t>(std::time(nullptr));
            if (!ReadStateChange(field, now, &state, &reason)) return ErrorPage(res, 400, reason);
            outcome = store_->SetState(id, state, now, &reason);
        } else if (change == "merge") {
            next = field("into");
            // The route's pattern has checked the id in the URL, but this one is typed into a
            // field and ends up in the Location header, so it is checked here.
            if (!IsHex(next) || next.empty())
                return ErrorPage(res, 400, "merge needs the id of the bucket to merge into");
            outcome = store_->Merge(id, next, &reason);
        } else {
            // The route lets only three words through, so what is left is "unmerge".
            outcome = store_->Unmerge(id, &reason);
        }
        // Told apart first, because it has fixed words of its own; the other refusals show the
        // reason the store gave.
        if (outcome == Triage::kUnavailable) return ErrorPage(res, 503, "the database does not answer");
        if (outcome != Triage::kDone) return ErrorPage(res, TriageStatus(outcome), reason);
        Redirect(res, "/buckets/" + next);
    }

    // Shows one bucket from its row and its reports, which are read from the back of the list for
    // the newest. The counts, the first and last times and the charts are taken from those
    // reports, not from the row. One report serves as the example from which the call stack and
    // the cause are shown.
    void BucketPage(const httplib::Request& req, const std::string& id, httplib::Response& res) {
        BucketRow row;
        std::vector<BucketReport> reports;
        if (!IsHex(id)) return ErrorPage(res, 404, "no bucket " + id + ": a bucket's id is hexadecimal");
        if (!store_->Bucket(id, &row, &reports)) return ErrorPage(res, 503, "the database does not answer");
        // A row without an id means that the store has no such bucket. One without reports is
        // treated as absent too, unless it was merged into another.
        if (row.id.empty() || (reports.empty() && row.aliasOf.empty()))
            return ErrorPage(res, 404, "no bucket " + id);
        const std::string csrf = CsrfOf(req);
        if (reports.empty()) {
            // Merged into another, which holds its reports now.
            return Page(res, 200, "zke: bucket " + row.id,
                        "<p><a href=\"/\">All buckets</a></p>\n<h1 class=\"cause\">" + HtmlText(Title(row)) +
                            "</h1>\n" + TriageForms(row, csrf));
        }
        std::map<std::string, size_t> perDay, perVersion;
        // front() is allowed, since the case without reports has returned above. Times in ISO form
        // sort as text in the order of time, so min and max find the ends without relying on the
        // order of the list.
        std::string first = reports.front().timeLocal, last = reports.front().timeLocal;
        for (const BucketReport& r : reports) {
            // The first 10 characters are the date, such as 2026-12-01.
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

        // The newest report whose text is kept is the example.
        StoredReport example;
        std::string exampleId;
        // Each try is a query, so the search ends at the first text that is kept or after 20
        // reports. A removed or unreadable text only moves it on to the next older report, while a
        // 503 ends the page, as further queries would hardly do better.
        for (size_t i = 0; i < reports.size() && i < kExampleTries && exampleId.empty(); ++i) {
            const BucketReport& r = reports[reports.size() - 1 - i];
            const int status = KeptReport(r.id, &example);
            if (status == 503) return ErrorPage(res, 503, "the database does not answer");
            if (status == 0) exampleId = r.id;
        }
        Report parsed;
        Annotations annotations;
        std::vector<std::string> notes;
        // False when there is no example or its text does not read. The stack and the cause are
        // then left out, while a text that was found is still shown at the end.
        const bool read = !exampleId.empty() && Annotated(example.text, &parsed, &annotations, &notes);
        // Gives Title and Where something to name when the row has neither a cause nor an
        // exception, so it must come before the body is built.
        if (row.cause.empty() && row.exception.empty()) row.exception = example.exception;

        // First what a reader decides by: what it is, how often and where, its state; then the
        // stack, the cause and the annotations; the whole report last, folded.
        std::string body = "<p><a href=\"/\">All buckets</a></p>\n<h1 class=\"cause\">" +
                           HtmlText(Title(row)) + StateBadge(row) + "</h1>\n<p><code class=\"where\">" +
                           HtmlText(Where(row)) + "</code></p>\n<p class=\"summary\">" +
                           Counted(static_cast<int64_t>(reports.size()), "report") + ", first seen " +
                           HtmlText(ShownTime(first)) + ", last seen " + HtmlText(ShownTime(last)) +
                           "; versions " + HtmlText(Joined(versionNames)) + ". Bucket <code>" +
                           HtmlText(row.id) + "</code>.</p>\n" + TriageForms(row, csrf);
        body += "<div class=\"charts\">\n<figure><figcaption>Reports per version</figcaption>" +
                BarChart("per-version", versions) +
                "</figure>\n<figure><figcaption>Reports per day</figcaption>" +
                BarChart("per-day", EveryDay(perDay)) + "</figure>\n</div>\n";
        if (read) {
            body += CallStack(parsed, annotations);
            if (!parsed.parsed.causeLines.empty()) {
                // Demangled first and escaped afterwards, as demangled C++ names can contain < and
                // >, which must not reach the page as tags.
                std::string cause;
                for (const std::string& line : parsed.parsed.causeLines)
                    cause += DemangleCauseLine(line) + "\n";
                body += "<h2>Cause</h2>\n<pre class=\"cause-lines\">" + HtmlText(cause) + "</pre>\n";
            }
        }
        // The spread is over the bucket's reports, not just the example.
        body += AnnotationSpread(reports) + "<p><code class=\"signature\">" + HtmlText(row.signature) +
                "</code></p>\n";
        if (exampleId.empty()) {
            body += "<h2>Example report</h2>\n<p>Retention removed the text of its newest reports.</p>\n";
        } else {
            // The annotations hold places in the text as stored, so they are written into it
            // before CauseFirst changes it; the other way round the places would no longer fit.
            // The label shows 16 characters of the id, the link has all of it.
            body += "<details class=\"example\"><summary>Example report: <a href=\"/reports/" +
                    HtmlText(exampleId) + "\">" + HtmlText(exampleId.substr(0, 16)) + "</a>" +
                    (s_.symbols.empty() ? "" : " (symbolized)") + "</summary>\n" +
                    ReportText(CauseFirst(Symbolized(example.text, annotations)), notes) + "</details>\n";
        }

        body += "<h2>Reports</h2>\n";
        if (reports.size() > kReportsListed)
            body += "<p class=\"note\">The newest " + std::to_string(kReportsListed) + " of " +
                    std::to_string(reports.size()) + ".</p>\n";
        body +=
            "<table id=\"reports\">\n<thead><tr><th style=\"width:12em\">time</th><th "
            "style=\"width:9em\">version</th><th>report</th></tr></thead>\n<tbody>\n";
        // Goes from the back for the newest first: with 3 reports, i = 0 takes index 2. The
        // subtraction cannot wrap, since i stays below the size.
        for (size_t i = 0; i < reports.size() && i < kReportsListed; ++i) {
            const BucketReport& r = reports[reports.size() - 1 - i];
            body += "<tr data-report=\"" + HtmlText(r.id) + "\"><td>" + HtmlText(ShownTime(r.timeLocal)) +
                    "</td><td>" + HtmlText(r.version) + "</td><td><a href=\"/reports/" + HtmlText(r.id) +
                    "\"><code>" + HtmlText(r.id) + "</code></a>" + (r.cut ? kCutMark : "") + "</td></tr>\n";
        }
        body += "</tbody>\n</table>\n";
        Page(res, 200, "zke: bucket " + row.id, body);
    }

    // Shows one report: where it happened, its annotations and its text with source lines added.
    // The id is checked first, so the store is asked only for what can be an id.
    void ReportPage(const std::string& id, httplib::Response& res) {
        if (!IsHex(id)) return ErrorPage(res, 404, "no report " + id + ": a report's id is hexadecimal");
        StoredReport r;
        const int status = KeptReport(id, &r);
        // The status comes from KeptReport and only the words are chosen here; the last case is
        // its 500.
        if (status != 0)
            return ErrorPage(res, status,
                             status == 503   ? "the database does not answer"
                             : status == 404 ? "no report " + id
                             : status == 410 ? "the report's text was removed by retention; its counts stay"
                                             : "the stored text of report " + id + " does not inflate");
        // Passed by reference to both calls in the expression below. Symbolized has filled it by
        // the time the body of ReportText runs, in whichever order the arguments are evaluated; a
        // copy could be taken while it is still empty.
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

    // Not owned, and neither are the two pointers below; all three must outlive the routes that
    // use this object.
    const ServeSettings& s_;
    ReportStore* store_;
    Regrouper* regrouper_;  // null without a symbol store
};

}  // namespace

// Registers the pages on server, whose handlers then keep the dashboard alive. The settings, the
// store and the regrouper are only referred to, so the caller must keep them as long as the server
// runs. The login routes are added only when logins are set up.
void AddDashboardRoutes(httplib::Server& server, const ServeSettings& settings, ReportStore* store,
                        Regrouper* regrouper) {
    Dashboard::Route(server, std::make_shared<Dashboard>(settings, store, regrouper));
    if (settings.logins) AddLoginRoutes(server, settings);
}

}  // namespace zkexhand
