#pragma once

#include <string>
#include <string_view>

#include "triage/HttpFetch.h"

namespace zkexhand {

// One HTTP POST of a body through the platform's HTTP library (libcurl on Linux, with the
// usual proxy variables; WinHTTP on Windows, with the system's proxy settings), within the
// limits (time in all, bytes of answer kept). reached is false when no HTTP answer came.
struct PostAnswer {
    bool reached = false;
    long status = 0;
    std::string retryAfter;   // the Retry-After header's value; empty when none
    std::string contentType;  // the Content-Type header's value; empty when none
    std::string body;         // the first limits.maxBytes bytes
    std::string error;        // when not reached
};

PostAnswer HttpPost(const std::string& url, std::string_view body, const std::string& contentType,
                    const std::string& contentEncoding, const FetchLimits& limits);

}  // namespace zkexhand
