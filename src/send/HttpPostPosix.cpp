/*
 * Posts a body through libcurl and gathers the answer in a PostAnswer. While curl_easy_perform
 * runs, libcurl hands header lines to ReadHeader and body blocks to KeepBody, which both write to
 * the same answer through Reply. Status and content type are asked of the handle afterwards,
 * before it is cleaned up.
 */
#include <curl/curl.h>
#include <strings.h>

#include "send/HttpPost.h"
#include "triage/CurlProtocolsPosix.h"

namespace zkexhand {

namespace {

struct Reply {
    PostAnswer* answer;
    uint64_t maxBytes;
};

size_t KeepBody(char* data, size_t size, size_t count, void* argument) {
    Reply* reply = static_cast<Reply*>(argument);
    const size_t bytes = size * count;
    const size_t room = reply->maxBytes > reply->answer->body.size()
                            ? static_cast<size_t>(reply->maxBytes - reply->answer->body.size())
                            : 0;
    reply->answer->body.append(data, bytes < room ? bytes : room);
    // Bytes past the limit are dropped but still reported as taken, since libcurl fails the
    // transfer on a smaller count.
    return bytes;
}

size_t ReadHeader(char* data, size_t size, size_t count, void* argument) {
    Reply* reply = static_cast<Reply*>(argument);
    const size_t bytes = size * count;
    // A new status line (after a 100 Continue or a redirect) starts another answer's headers.
    if (bytes >= 5 && strncasecmp(data, "HTTP/", 5) == 0) reply->answer->retryAfter.clear();
    static const char kName[] = "retry-after:";
    // data has no terminating zero, so each comparison is bounded by bytes. sizeof counts kName's
    // own zero, hence the - 1. The value keeps its leading blank and line end, which
    // RetryAfterSeconds trims.
    if (bytes > sizeof(kName) && strncasecmp(data, kName, sizeof(kName) - 1) == 0)
        reply->answer->retryAfter.assign(data + sizeof(kName) - 1, bytes - (sizeof(kName) - 1));
    return bytes;
}

}  // namespace

PostAnswer HttpPost(const std::string& url, std::string_view body, const std::string& contentType,
                    const std::string& contentEncoding, const FetchLimits& limits) {
    PostAnswer answer;
    // A local static, so libcurl's global setup runs once, before the first handle is made.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    CURL* curl = initialised ? curl_easy_init() : nullptr;
    if (curl == nullptr) {
        answer.error = "the HTTP library cannot be started";
        return answer;
    }
    Reply reply{&answer, limits.maxBytes};
    curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
    if (!contentEncoding.empty())
        headers = curl_slist_append(headers, ("Content-Encoding: " + contentEncoding).c_str());
    // A name without a value removes the header: libcurl then does not hold back a larger body to
    // wait for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    char message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    AllowHttpOnly(curl);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so body must live until the transfer ends. The size is
    // given because compressed data may contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limits.seconds));
    // Keeps libcurl from using signals for its timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ReadHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "zke");
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    // The string belongs to the handle, so it is copied before curl_easy_cleanup.
    const char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
        answer.contentType = type;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // A transfer that breaks off after its status line counts as not reached, though status is
    // set.
    answer.reached = result == CURLE_OK && answer.status != 0;
    if (!answer.reached) {
        answer.error = result == CURLE_OPERATION_TIMEDOUT
                           ? "no whole answer within " + std::to_string(limits.seconds) + " s"
                           : (message[0] != '\0' ? message : curl_easy_strerror(result));
    }
    return answer;
}

}  // namespace zkexhand
