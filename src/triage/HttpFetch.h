#pragma once

#include <cstdint>
#include <string>

namespace zkexhand {

// One HTTP GET into a file, through the platform's HTTP library (libcurl on Linux, WinHTTP on
// Windows): redirects followed (at most kMaxRedirects), at most maxBytes of body, at most
// seconds in all. False with *error saying why (the status, the bound that was hit); the
// file may then hold part of a body and is the caller's to remove.
struct FetchLimits {
    uint64_t maxBytes = uint64_t(1) << 30;
    unsigned seconds = 300;
};
constexpr long kMaxRedirects = 8;

bool HttpGetToFile(const std::string& url, const std::string& path, const FetchLimits& limits,
                   std::string* error);

}  // namespace zkexhand
