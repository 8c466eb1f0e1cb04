/*
 * Downloads a URL into a file with one blocking libcurl transfer. HttpGetToFile makes the handle,
 * opens the file, sets the limits as options and runs curl_easy_perform, which hands the body
 * piece by piece to WriteBody. The two share a Sink on HttpGetToFile's stack, through which
 * WriteBody learns the bound and reports that it was hit. The outcome is judged only after the
 * handle and the file are both closed.
 */
#include <curl/curl.h>

#include <cstdio>

#include "triage/CurlProtocolsPosix.h"
#include "triage/HttpFetch.h"

namespace zkexhand {

namespace {

struct Sink {
    std::FILE* file;
    uint64_t written, maxBytes;
    bool over;
};

size_t WriteBody(char* data, size_t size, size_t count, void* argument) {
    Sink* sink = static_cast<Sink*>(argument);
    const size_t bytes = size * count;
    // Chunked bodies give no length in advance: the bound is checked as the bytes come.
    if (bytes > sink->maxBytes - sink->written) {
        // Returning fewer bytes than were offered makes curl stop with a plain write error, so
        // this flag is what tells the bound from a failed write. With maxBytes 100 and 90 written,
        // a piece of 20 exceeds the 10 left and nothing of it is stored.
        sink->over = true;
        return 0;
    }
    sink->written += bytes;
    return std::fwrite(data, 1, bytes, sink->file);
}

}  // namespace

bool HttpGetToFile(const std::string& url, const std::string& path, const FetchLimits& limits,
                   std::string* error) {
    // A function-local static, so the global setup runs once per process, and its failure is
    // remembered for later calls.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    CURL* curl = initialised ? curl_easy_init() : nullptr;
    if (curl == nullptr) {
        *error = "the HTTP library cannot be started";
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        curl_easy_cleanup(curl);
        *error = "cannot write " + path;
        return false;
    }
    Sink sink{file, 0, limits.maxBytes, false};
    char message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    AllowHttpOnly(curl);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limits.seconds));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Turns a status of 400 or more into CURLE_HTTP_RETURNED_ERROR, instead of saving the server's
    // error page as the file.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // Stops early when the server announces a length above the bound; WriteBody covers the answers
    // that announce none.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "zke");
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    // Has to come before the cleanup, which frees the handle the status is read from.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // Buffered bytes may reach the disk only here, so a failed close also counts as a failed
    // download.
    const bool closed = std::fclose(file) == 0;
    if (result == CURLE_OK && closed) return true;
    if (sink.over || result == CURLE_FILESIZE_EXCEEDED) {
        *error = "larger than " + std::to_string(limits.maxBytes) + " bytes";
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
        *error = "no whole answer within " + std::to_string(limits.seconds) + " s";
    } else if (result == CURLE_TOO_MANY_REDIRECTS) {
        *error = "more than " + std::to_string(kMaxRedirects) + " redirects";
    } else if (result == CURLE_HTTP_RETURNED_ERROR) {
        *error = "HTTP status " + std::to_string(status);
    } else {
        *error = message[0] != '\0' ? message : curl_easy_strerror(result);
    }
    return false;
}

}  // namespace zkexhand
