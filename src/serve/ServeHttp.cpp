/*
 * Decides who may read or upload, whether a request's body has one length, and what filter or time
 * span its parameters give. MayRead and MayUploadSymbols share HoldsAccess; these and CheckFraming
 * write the refusal into the response through Refuse and Answer, so false means the answer is
 * already given. The two parameter readers touch no response and hand back *reason instead,
 * leaving the answer to their caller.
 */
#include "serve/ServeHttp.h"

#include <cstdint>
#include <limits>
#include <regex>

#include "serve/Access.h"

namespace zkexhand {

namespace {

// A date, or a date and time, as ISO 8601 prefixes of the report's local time.
bool IsTimeFilter(const std::string& text) {
    // Static, so the pattern is compiled once and not for each request. A fraction is taken only
    // after seconds, and seconds only after minutes.
    static const std::regex kTime(R"(\d{4}-\d{2}-\d{2}(T\d{2}(:\d{2}(:\d{2}(\.\d{1,3})?)?)?)?)");
    return std::regex_match(text, kTime);
}

// True when since and until are each empty or a time filter; else false with *reason.
bool AreTimeFilters(const std::string& since, const std::string& until, std::string* reason) {
    for (const auto& [name, value] :
         {std::pair<const char*, const std::string*>{"since", &since}, {"until", &until}}) {
        if (!value->empty() && !IsTimeFilter(*value)) {
            *reason = std::string(name) + " needs a date: YYYY-MM-DD or YYYY-MM-DDThh:mm:ss";
            return false;
        }
    }
    return true;
}

// The first second of an ISO 8601 prefix that IsTimeFilter took, as UTC, and how many seconds
// the prefix spans (a day, an hour, a minute or a second).
int64_t PrefixStart(const std::string& text, int64_t* span) {
    // IsTimeFilter has let only digits stand at these places, so stoll finds a number and does not
    // throw.
    const auto number = [&](size_t at, size_t digits) { return std::stoll(text.substr(at, digits)); };
    // Days since 1970-01-01 of a civil date (the proleptic Gregorian calendar).
    int64_t y = number(0, 4);
    const int64_t m = number(5, 2), d = number(8, 2);
    // The year is counted from March, which puts a leap day at its end and lets one formula give
    // the day of the year. 2024-03-01 has era 5, yoe 24 and doy 0: 730485 + 8760 + 6 - 719468 =
    // 19783 days.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = y / 400, yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    int64_t seconds = days * 86400;
    *span = 86400;
    // Where the hour, minute and second start, and their lengths in seconds. The first part that
    // is missing ends the loop, so span keeps the finest unit given; a fraction of a second is
    // dropped.
    const std::pair<size_t, int64_t> parts[] = {{11, 3600}, {14, 60}, {17, 1}};
    for (const auto& [at, unit] : parts) {
        if (text.size() < at + 2) break;
        seconds += number(at, 2) * unit;
        *span = unit;
    }
    return seconds;
}

bool IsVersionFilter(const std::string& text) {
    return text.size() <= 64 && text.find_first_not_of("0123456789.") == std::string::npos;
}

// The one rule both kinds of access follow today. verb and gerund: what the answer says the
// request wanted to do.
bool HoldsAccess(const ServeSettings& settings, const httplib::Request& req, httplib::Response& res,
                 const char* verb, const char* gerund) {
    if (!settings.logins) {
        // The forwarded test comes with the address test because a proxy on this machine connects
        // from loopback itself, whoever its client is.
        if (settings.openRead || (!ClientOf(settings, req).forwarded && IsLoopbackAddress(req.remote_addr)))
            return true;
        Refuse(res, 403,
               std::string("without a token file only loopback clients may ") + verb +
                   ", and a forwarded request is not one");
        return false;
    }
    const std::string given = req.get_header_value("Authorization");
    if (!settings.token.empty() && given.rfind("Bearer ", 0) == 0 &&
        SameSecret(given.substr(7), settings.token))
        return true;
    Logins::Session session;
    // A session counts only without an Authorization header: a request with a wrong token gets the
    // 401 below even if its cookie is good.
    if (given.empty() && settings.logins->Find(req, &session)) {
        // The cookie goes with any request the browser makes; only the page's own forms know
        // the CSRF token.
        if (req.method == "GET" || req.method == "HEAD" ||
            SameSecret(req.get_header_value("X-CSRF-Token"), session.csrf))
            return true;
        Refuse(res, 403, std::string(gerund) + " from a browser's session needs its X-CSRF-Token");
        return false;
    }
    res.set_header("WWW-Authenticate", "Bearer");
    Refuse(res, 401, std::string(gerund) + " needs Authorization: Bearer TOKEN or a login");
    return false;
}

}  // namespace

// An absent parameter reads as empty and passes the checks. The filter is filled before it is
// checked, so after false it may hold refused values.
bool ReadBucketFilter(const httplib::Request& req, BucketFilter* filter, std::string* reason) {
    filter->version = req.get_param_value("version");
    filter->module = req.get_param_value("module");
    filter->os = req.get_param_value("os");
    filter->since = req.get_param_value("since");
    filter->until = req.get_param_value("until");
    filter->text = req.get_param_value("q");
    filter->annotation = req.get_param_value("annotation");
    if (!AreTimeFilters(filter->since, filter->until, reason)) return false;
    if (!filter->annotation.empty() && filter->annotation.find(':') == std::string::npos) {
        *reason = "annotation needs KEY:VALUE";
        return false;
    }
    if (!IsVersionFilter(filter->version)) {
        *reason = "version needs a version: digits and dots";
        return false;
    }
    return true;
}

bool ReadTimeSpan(const httplib::Request& req, int64_t* from, int64_t* to, std::string* reason) {
    *from = std::numeric_limits<int64_t>::min();
    *to = std::numeric_limits<int64_t>::max();
    const std::string since = req.get_param_value("since"), until = req.get_param_value("until");
    if (!AreTimeFilters(since, until, reason)) return false;
    int64_t span = 0;
    if (!since.empty()) *from = PrefixStart(since, &span);
    // The end is inclusive: until=2024-03-01T12:30 starts at 1709296200 and spans 60 seconds, so
    // *to is 1709296259.
    if (!until.empty()) *to = PrefixStart(until, &span) + span - 1;
    return true;
}

bool AnnouncedLength(const httplib::Request& req, uint64_t* length) {
    const std::string text = req.get_header_value("Content-Length");
    // Nineteen digits always fit in 64 unsigned bits, so stoull cannot overflow and throw; twenty
    // might not fit.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *length = std::stoull(text);
    return true;
}

bool CheckFraming(const httplib::Request& req, httplib::Response& res) {
    const auto lengths = req.headers.equal_range("Content-Length");
    bool differ = false;
    // Values are compared as text with the first one, so repeated equal lengths pass, while 10 and
    // 010 differ.
    for (auto it = lengths.first; it != lengths.second; ++it) differ |= it->second != lengths.first->second;
    const bool both = lengths.first != lengths.second && req.has_header("Transfer-Encoding");
    if (!differ && !both) return true;
    // Without one agreed length nobody can tell where this body ends and the next request begins,
    // so the connection cannot be used again.
    res.set_header("Connection", "close");
    Refuse(res, 400,
           differ ? "Content-Length is given more than once, with different values"
                  : "Content-Length and Transfer-Encoding are both given");
    return false;
}

void Answer(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(JsonText(body) + "\n", "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& reason) {
    Answer(res, status, Json{{"error", reason}});
}

bool MayRead(const ServeSettings& settings, const httplib::Request& req, httplib::Response& res) {
    return HoldsAccess(settings, req, res, "read", "reading");
}

bool MayUploadSymbols(const ServeSettings& settings, const httplib::Request& req, httplib::Response& res) {
    return HoldsAccess(settings, req, res, "upload symbols", "uploading symbols");
}

}  // namespace zkexhand
