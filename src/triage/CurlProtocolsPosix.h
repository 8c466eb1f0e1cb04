#pragma once

#include <curl/curl.h>

namespace zkexhand {

// Lets a libcurl handle speak http and https only, redirects included.
inline void AllowHttpOnly(CURL* curl) {
#if LIBCURL_VERSION_NUM >= 0x075500  // 7.85.0 takes the protocols by name and deprecates the bit masks
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
}

}  // namespace zkexhand
