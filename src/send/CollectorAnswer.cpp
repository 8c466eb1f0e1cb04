/*
 * Decides what an HTTP answer means for the bytes that were posted, and how long the server asks
 * to be left alone. JudgeAnswer treats a body as the collector's only when JsonBody finds a JSON
 * object in it, then looks there for the sent bytes' hash or an error string. RetryAfterSeconds
 * reads plain digits or, through ParseHttpDate and DaysFromCivil, a date. Nothing is kept between
 * calls, and the current time comes in as an argument.
 */
#include "send/CollectorAnswer.h"

#include <algorithm>
#include <cctype>

#include "triage/JsonText.h"

namespace zkexhand {

namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The body as a JSON object when the answer says it is JSON; a discarded value otherwise.
Json JsonBody(const PostAnswer& answer) {
    // Without a semicolon find gives npos and substr keeps the whole value; "application/json;
    // charset=utf-8" is cut to its type.
    const std::string type = Lower(answer.contentType.substr(0, answer.contentType.find(';')));
    if (type.find_first_not_of(' ') == std::string::npos ||
        type.substr(type.find_first_not_of(' '), 16) != "application/json")
        return Json(Json::value_t::discarded);
    // With exceptions off, a malformed body gives a discarded value instead of a throw, so callers
    // need only test is_object().
    Json body = Json::parse(answer.body, nullptr, false);
    return body.is_object() ? body : Json(Json::value_t::discarded);
}

// The body's first line, bounded, for a message: what an unknown server said.
std::string Glimpse(const std::string& body) {
    std::string line = body.substr(0, std::min(body.find('\n'), size_t{80}));
    for (char& c : line) {
        // Control characters, such as the '\r' of a CRLF, become blanks so that they cannot
        // disturb the message.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return line;
}

// At most 18 digits always fit an int64_t, so stoll cannot throw. *value is written even when it
// exceeds max and the result is false.
bool ParseUnsigned(std::string_view text, int64_t max, int64_t* value) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    *value = std::stoll(std::string(text));
    return *value <= max;
}

// Days from 1970-01-01 to the proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, which puts a leap day last: January and February belong to the
    // year before.
    year -= month <= 2;
    // Division truncates toward zero, so negative years are shifted first: year -1 gives era -1
    // and yearOfEra 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned shifted = month > 2 ? month - 3 : month + 9;  // March is 0
    // The fraction gives the days before the month: 0 for March, 31 for April, 61 for May.
    const unsigned dayOfYear = (153 * shifted + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // 1994-11-06 has era 4 and dayOfEra 144155, which gives day 9075.
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" as Unix seconds; false for another form.
bool ParseHttpDate(std::string_view text, int64_t* seconds) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length is tested first, so each fixed position read after it exists. The weekday's name
    // is not checked.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return false;
    unsigned month = 0;
    while (month < 12 && text.substr(8, 3) != kMonths[month]) ++month;
    int64_t day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // A month of 12 means that no name matched. Second 60 is let through for a leap second.
    if (month == 12 || !ParseUnsigned(text.substr(5, 2), 31, &day) || day == 0 ||
        !ParseUnsigned(text.substr(12, 4), 9999, &year) || !ParseUnsigned(text.substr(17, 2), 23, &hour) ||
        !ParseUnsigned(text.substr(20, 2), 59, &minute) || !ParseUnsigned(text.substr(23, 2), 60, &second))
        return false;
    *seconds = DaysFromCivil(year, month + 1, static_cast<unsigned>(day)) * 86400 + hour * 3600 +
               minute * 60 + second;
    return true;
}

}  // namespace

Verdict JudgeAnswer(const PostAnswer& answer, const std::string& sentSha256, std::string* why) {
    if (!answer.reached) {
        *why = answer.error;
        return Verdict::kPending;
    }
    const std::string status = "HTTP " + std::to_string(answer.status);
    const Json body = JsonBody(answer);
    if (answer.status == 200 || answer.status == 201) {
        const bool named = body.is_object() && body.contains("received_sha256") &&
                           body["received_sha256"].is_string() && body["received_sha256"] == sentSha256;
        // *why is left untouched here; the other verdicts set it.
        if (named) return Verdict::kSent;
        *why = status +
               (body.is_object() ? " that names another report's bytes"
                                 : " that is not the collector's answer") +
               (body.is_object() ? "" : " (" + Glimpse(answer.body) + ")");
        return Verdict::kPending;
    }
    const bool collectors = body.is_object() && body.contains("error") && body["error"].is_string();
    // RunSend marks a refused report and does not send it again, so this verdict needs the
    // collector's own error text. 408 and 429 speak of the moment rather than the report, and a
    // later try may succeed.
    if (answer.status >= 400 && answer.status < 500 && answer.status != 408 && answer.status != 429 &&
        collectors) {
        *why = "refused (" + status + " " + body["error"].get<std::string>() + ")";
        return Verdict::kRefused;
    }
    *why = status + (collectors ? " (" + body["error"].get<std::string>() + ")"
                                : " that is not the collector's answer (" + Glimpse(answer.body) + ")");
    return Verdict::kPending;
}

int64_t RetryAfterSeconds(std::string_view value, int64_t now) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) {
        // Any number of digits: past the bound it is the bound.
        const size_t first = std::min(value.find_first_not_of('0'), value.size() - 1);
        // When all digits are zeros the last one stays, so stoll gets a digit: "000" becomes "0".
        const std::string_view digits = value.substr(first);
        // Seven digits without leading zeros are at least 1000000, past the bound of 86400, so
        // stoll never sees a number too long for it.
        return digits.size() > 6 ? kMaxRetryAfterSeconds
                                 : std::min<int64_t>(std::stoll(std::string(digits)), kMaxRetryAfterSeconds);
    }
    int64_t at = 0;
    if (!ParseHttpDate(value, &at)) return -1;
    // A date already past gives 0, not a negative number, because -1 stands for an unreadable
    // value.
    return std::min(at > now ? at - now : int64_t{0}, kMaxRetryAfterSeconds);
}

}  // namespace zkexhand
