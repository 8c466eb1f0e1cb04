#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "send/HttpPost.h"

namespace zkexhand {

// What an HTTP answer to a report's POST means. Only the collector's own answer counts: a
// proxy's error page, a captive portal's 200 or a wrong URL's 404 leave the report pending.
enum class Verdict { kSent, kRefused, kPending };

// The longest wait a Retry-After may ask for: a server or proxy that asks for years would
// otherwise silence a machine for good.
constexpr int64_t kMaxRetryAfterSeconds = 24 * 60 * 60;

// kSent for a 200 or 201 whose JSON names the report by sentSha256 (the SHA-256 of the bytes
// before gzip) as received_sha256; kRefused for a 4xx other than 408 and 429 whose body is the
// collector's JSON error; kPending for anything else. *why: the line for standard error.
Verdict JudgeAnswer(const PostAnswer& answer, const std::string& sentSha256, std::string* why);

// The seconds a Retry-After value asks for at now (Unix seconds), bounded by
// kMaxRetryAfterSeconds: delta-seconds, or an HTTP date in the preferred form
// ("Sun, 06 Nov 1994 08:49:37 GMT"); -1 for anything else.
int64_t RetryAfterSeconds(std::string_view value, int64_t now);

}  // namespace zkexhand
