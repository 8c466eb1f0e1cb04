/*
 * Tests how the answer to a posted report is judged and how long a Retry-After value makes the
 * sender wait. JudgeAnswer takes the answer and the SHA-256 of the report, returns sent, refused
 * or pending, and explains the last two in one line. In these cases a report is sent only if a
 * JSON answer names its hash, and refused only by a 400 or 413 with a JSON error text.
 * RetryAfterSeconds works on the header text and a given time, so the tests need no clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "send/CollectorAnswer.h"

using namespace zkexhand;

namespace {

const std::string kSha = "902e402e056d016192378ee65af0558edec2d4e110ed684d4bc46044b0e06b8e";
// Differs from kSha in the first four digits only, so a comparison that skips the start of the
// hash would fail the test.
const std::string kOtherSha = "0000402e056d016192378ee65af0558edec2d4e110ed684d4bc46044b0e06b8e";

// Builds an answer that did arrive; the members not set here keep their defaults.
PostAnswer Answer(long status, const std::string& type, const std::string& body) {
    PostAnswer answer;
    answer.reached = true;
    answer.status = status;
    answer.contentType = type;
    answer.body = body;
    return answer;
}

// The body of an accepted report, with the hash of the bytes the collector says it received.
std::string Taken(const std::string& sha) {
    return R"({"id":"x","bucket":"b","new":true,"received_sha256":")" + sha + R"(","cut":false})";
}

// Only the collector's own answer marks a report: what proxies, portals and wrong URLs answer
// leaves it pending.
TEST(CollectorAnswer, OnlyTheCollectorsOwnAnswerMarksAReport) {
    const char* json = "application/json";
    const char* html = "text/html; charset=utf-8";
    // Status, content type and body have to agree. The type is matched without regard to letter
    // case or parameters, so "Application/JSON; charset=utf-8" passes, while the same body as
    // text/plain leaves the report pending. The answers 408, 429 and 503 carry an error text like
    // 400 and 413 do, but they describe a passing state in which a later try can succeed, so they
    // must not end in a refusal.
    const struct {
        const char* what;
        PostAnswer answer;
        Verdict verdict;
    } cases[] = {
        {"201 naming the report", Answer(201, json, Taken(kSha)), Verdict::kSent},
        {"200: already kept", Answer(200, "Application/JSON; charset=utf-8", Taken(kSha)), Verdict::kSent},
        {"200 naming other bytes", Answer(200, json, Taken(kOtherSha)), Verdict::kPending},
        {"200 of a server that names no bytes", Answer(201, json, R"({"id":"x","new":true})"),
         Verdict::kPending},
        {"a received_sha256 that is no string", Answer(201, json, R"({"received_sha256":1})"),
         Verdict::kPending},
        {"200 HTML of a captive portal", Answer(200, html, "<html>" + Taken(kSha) + "</html>"),
         Verdict::kPending},
        {"201 JSON text without its type", Answer(201, "text/plain", Taken(kSha)), Verdict::kPending},
        {"204 of a proxy", Answer(204, "", ""), Verdict::kPending},
        {"302 to a login page", Answer(302, html, ""), Verdict::kPending},
        {"404 page of a wrong URL", Answer(404, html, "<h1>Not Found</h1>"), Verdict::kPending},
        {"404 JSON that is not the collector's", Answer(404, json, R"({"message":"no route"})"),
         Verdict::kPending},
        {"401 of a proxy", Answer(401, html, "login"), Verdict::kPending},
        {"garbage", Answer(400, json, "{\"error\": \"cut"), Verdict::kPending},
        {"the collector's 400", Answer(400, json, R"({"error":"not one whole report: line 3"})"),
         Verdict::kRefused},
        {"the collector's 413", Answer(413, json, R"({"error":"larger than 4194304 bytes"})"),
         Verdict::kRefused},
        {"the collector's 429", Answer(429, json, R"({"error":"too many reports"})"), Verdict::kPending},
        {"a 408", Answer(408, json, R"({"error":"too slow"})"), Verdict::kPending},
        {"the collector's 503", Answer(503, json, R"({"error":"the database"})"), Verdict::kPending},
        {"no answer", PostAnswer{false, 0, "", "", "", "connection refused"}, Verdict::kPending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_EQ(JudgeAnswer(c.answer, kSha, &why), c.verdict);
        // Each verdict but sent needs a reason, and a line break taken over from the body would
        // split it.
        if (c.verdict != Verdict::kSent) {
            EXPECT_FALSE(why.empty());
            EXPECT_EQ(why.find('\n'), std::string::npos) << "one line: " << why;
        }
    }
    std::string why;
    // Only the first line of the body is quoted, and the control character becomes a blank:
    // together with the blank after it, that makes the two blanks in "Not  Found".
    JudgeAnswer(Answer(404, html, "<h1>Not\x01 Found</h1>\nmore"), kSha, &why);
    EXPECT_EQ(why, "HTTP 404 that is not the collector's answer (<h1>Not  Found</h1>)");
    // With the collector's own error, the text inside the JSON is quoted and not the JSON itself.
    JudgeAnswer(Answer(413, json, R"({"error":"larger than 4194304 bytes"})"), kSha, &why);
    EXPECT_EQ(why, "refused (HTTP 413 larger than 4194304 bytes)");
}

TEST(CollectorAnswer, RetryAfterIsBoundedToADay) {
    constexpr int64_t kNow = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    // A result of -1 means that the value could not be read, so a date already past has to give 0
    // and not a negative number. A number with 26 digits does not fit in 64 bits and must still
    // end at the limit instead of wrapping around. The dates in 2024 and 2100 check the leap-year
    // rule: 2024 has a 29 February, 2100 has none. White space around a number and leading zeros
    // do not matter.
    const struct {
        const char* value;
        int64_t now, seconds;
    } cases[] = {
        {"120", kNow, 120},
        {" 120\r\n", kNow, 120},
        {"0", kNow, 0},
        {"0000000000120", kNow, 120},
        {"86400", kNow, 86400},
        {"86401", kNow, kMaxRetryAfterSeconds},
        {"100000000000", kNow, kMaxRetryAfterSeconds},
        {"99999999999999999999999999", kNow, kMaxRetryAfterSeconds},
        {"Sun, 06 Nov 1994 08:50:37 GMT", kNow, 60},
        {"Sun, 06 Nov 1994 08:49:00 GMT", kNow, 0},  // already past
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800 - 10, 10},
        {"Mon, 01 Mar 2100 00:00:00 GMT", 4107542400 - 3600, 3600},
        {"Fri, 31 Dec 9999 23:59:59 GMT", kNow, kMaxRetryAfterSeconds},
        {"", kNow, -1},
        {"-5", kNow, -1},
        {"1.5", kNow, -1},
        {"soon", kNow, -1},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kNow, -1},  // the obsolete forms are not read
        {"Sun, 06 Nov 1994 08:49:37 UTC", kNow, -1},
        {"Sun, 06 Foo 1994 08:49:37 GMT", kNow, -1},
        {"Sun, 00 Nov 1994 08:49:37 GMT", kNow, -1},
        {"Sun, 06 Nov 1994 24:49:37 GMT", kNow, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(RetryAfterSeconds(c.value, c.now), c.seconds);
    }
}

}  // namespace
