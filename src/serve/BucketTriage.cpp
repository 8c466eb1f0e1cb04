/*
 * Checks a requested change of a bucket's state and describes a bucket's triage for the API.
 * ReadStateJson checks the shape of the body and then hands ReadStateChange a lookup by field
 * name, so the rules on which fields go together stand in one place whatever the source of the
 * fields. The first rule broken ends the check with its reason. By then the state may be partly
 * filled, so callers use it only when the result is true.
 */
#include "serve/BucketTriage.h"

#include <ctime>

namespace zkexhand {

namespace {

constexpr int64_t kMostReports = 1000000000;

// "YYYY-MM-DD" as the Unix seconds of its first moment, UTC; false for what is not a date.
bool DayStart(const std::string& text, int64_t* seconds) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
        text.find_first_not_of("0123456789-") != std::string::npos)
        return false;
    struct tm day = {};
    day.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    day.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    day.tm_mday = std::stoi(text.substr(8, 2));
    // timegm reads the fields as UTC, whatever the server's time zone. "2023-02-30" becomes March
    // 2, which DateOf writes as "2023-03-02", and the mismatch refuses it.
    const time_t t = timegm(&day);
    // timegm carries a day 31 of a month of 30 on: such a date reads back as another.
    if (t == static_cast<time_t>(-1) || DateOf(t) != text) return false;
    *seconds = static_cast<int64_t>(t);
    return true;
}

}  // namespace

std::string DateOf(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm day = {};
    // The reentrant form fills a local struct, so requests on several threads do not share a
    // buffer.
    gmtime_r(&t, &day);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &day);
    return text;
}

bool ReadStateChange(const std::function<std::string(const char*)>& field, int64_t now, BucketState* state,
                     std::string* reason) {
    *state = BucketState{};
    state->state = field("state");
    const std::string version = field("version"), reports = field("reports"), until = field("until");
    const auto refuse = [reason](const std::string& why) {
        *reason = why;
        return false;
    };
    if (state->state != "open" && state->state != "resolved" && state->state != "ignored")
        return refuse("state needs open, resolved or ignored");
    if (!version.empty()) {
        if (state->state != "resolved") return refuse("a version goes with resolved only");
        if (VersionKey(version).empty())
            return refuse("version needs one to four dotted numbers, as 1.0.0.0");
        state->version = version;
    }
    // Giving neither field is allowed: the bucket is then ignored with no bound, both limits
    // staying at their defaults.
    if ((!reports.empty() || !until.empty()) && state->state != "ignored")
        return refuse("reports and until go with ignored only");
    if (!reports.empty() && !until.empty()) return refuse("ignored until reports or until a date, not both");
    if (!reports.empty()) {
        // The length and digit tests come first because stoll throws on text without digits or out
        // of range. Ten digits always fit: "2000000000" is converted and then refused as above the
        // maximum.
        if (reports.size() > 10 || reports.find_first_not_of("0123456789") != std::string::npos ||
            std::stoll(reports) < 1 || std::stoll(reports) > kMostReports)
            return refuse("reports needs a number from 1 to " + std::to_string(kMostReports));
        state->ignoreCount = std::stoll(reports);
    }
    if (!until.empty()) {
        if (!DayStart(until, &state->ignoreUntil)) return refuse("until needs a date: YYYY-MM-DD");
        // The date counts from its first moment in UTC, so today's date has already begun and is
        // refused, while tomorrow's passes.
        if (state->ignoreUntil <= now) return refuse("until needs a date after today");
    }
    return true;
}

bool ReadStateJson(const std::string& body, int64_t now, BucketState* state, std::string* reason) {
    const Json json = Json::parse(body, nullptr, false);
    if (!json.is_object()) {
        *reason = "the body needs a JSON object, as {\"state\": \"resolved\", \"version\": \"1.0.0.0\"}";
        return false;
    }
    for (const auto& member : json.items()) {
        const std::string& key = member.key();
        if (key != "state" && key != "version" && key != "reports" && key != "until") {
            *reason = "no field " + key + ": state, version, reports or until";
            return false;
        }
        // Negative numbers and fractions are not unsigned, so -3 and 2.5 stop here. A 0 gets
        // through and is refused by the range test on reports.
        if (!member.value().is_string() && !member.value().is_number_unsigned()) {
            *reason = key + " needs a string or a number from 1";
            return false;
        }
    }
    return ReadStateChange(
        [&json](const char* name) -> std::string {
            const auto found = json.find(name);
            // A missing member reads as empty text, so it means the same as one given as "".
            if (found == json.end()) return "";
            return found->is_string() ? found->get<std::string>() : std::to_string(found->get<uint64_t>());
        },
        now, state, reason);
}

void AddTriageMembers(const BucketRow& row, Json* object) {
    (*object)["state"] = row.triage.state;
    if (!row.triage.version.empty()) (*object)["resolved_in"] = row.triage.version;
    if (row.triage.ignoreCount > 0) (*object)["ignore_reports"] = row.triage.ignoreCount;
    if (row.triage.ignoreUntil > 0) (*object)["ignore_until"] = DateOf(row.triage.ignoreUntil);
    if (!row.aliasOf.empty()) (*object)["merged_into"] = row.aliasOf;
}

int TriageStatus(Triage outcome) {
    switch (outcome) {
        case Triage::kDone:
            return 200;
        case Triage::kNoBucket:
            return 404;
        case Triage::kRefused:
            return 400;
        case Triage::kUnavailable:
            break;
    }
    // Standing after the switch, this return also covers a value outside the cases, so the
    // function returns on every path.
    return 503;
}

}  // namespace zkexhand
