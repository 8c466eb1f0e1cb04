/*
 * Downloads a URL into a file through WinHTTP's blocking calls. The request is opened, sent and
 * answered first, and its status is checked before the file is created. Then a loop pulls the body
 * block by block, checking the deadline before a read and the size bound before a write. Once the
 * file is open, failures leave the loop through ok and break rather than return, so that the one
 * fclose at the end is reached.
 */
#include <cstdio>
#include <string>

#include "triage/HttpFetch.h"
#include "triage/WinHttpRequestWin.h"

namespace zkexhand {

bool HttpGetToFile(const std::string& url, const std::string& path, const FetchLimits& limits,
                   std::string* error) {
    // One deadline for the whole download: WinHTTP's own timeouts bound single operations, so a
    // server that trickles bytes could otherwise go on far longer. The ull factor keeps the
    // product in 64 bits.
    const ULONGLONG deadline = GetTickCount64() + 1000ull * limits.seconds;
    WinHttpRequest http;
    if (!OpenWinHttpRequest(url, L"GET", WINHTTP_ACCESS_TYPE_NO_PROXY, limits.seconds, &http, error))
        return false;
    DWORD redirects = kMaxRedirects;
    WinHttpSetOption(http.session.handle, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                     sizeof(redirects));
    const HINTERNET request = http.request.handle;
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request, nullptr)) {
        // Saved at once, since later calls, even those made while building the message, may change
        // the thread's last error.
        const DWORD code = GetLastError();
        if (TimedOut(code))
            *error = "no whole answer within " + std::to_string(limits.seconds) + " s";
        else if (code == ERROR_WINHTTP_REDIRECT_FAILED)
            *error = "more than " + std::to_string(kMaxRedirects) + " redirects";
        else
            *error = "the request failed (" + std::to_string(code) + ")";
        return false;
    }
    // Starts at 0, so if the query fails the status is still not 200 and the request is refused.
    DWORD status = 0, size = sizeof(status);
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    if (status >= 300 && status < 400) {
        *error = "more than " + std::to_string(kMaxRedirects) + " redirects";
        return false;
    }
    if (status != 200) {
        *error = "HTTP status " + std::to_string(status);
        return false;
    }
    // Opened only after a 200, so a refused request leaves a file already at path as it was.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        *error = "cannot write " + path;
        return false;
    }
    uint64_t written = 0;
    bool ok = true;
    for (;;) {
        char block[65536];
        DWORD got = 0;
        if (GetTickCount64() > deadline) {
            *error = "no whole answer within " + std::to_string(limits.seconds) + " s";
            ok = false;
            break;
        }
        if (!WinHttpReadData(request, block, sizeof(block), &got)) {
            *error = TimedOut(GetLastError())
                         ? "no whole answer within " + std::to_string(limits.seconds) + " s"
                         : LastError("WinHttpReadData");
            ok = false;
            break;
        }
        // A successful read of zero bytes is WinHTTP's sign that the body has ended.
        if (got == 0) break;
        // Since written never passes maxBytes, the subtraction cannot wrap, which adding got to
        // written could do near the top of the range.
        if (got > limits.maxBytes - written) {
            *error = "larger than " + std::to_string(limits.maxBytes) + " bytes";
            ok = false;
            break;
        }
        written += got;
        if (std::fwrite(block, 1, got, file) != got) {
            *error = "cannot write " + path;
            ok = false;
            break;
        }
    }
    // The close runs whether or not the loop failed; testing ok keeps the first error from being
    // replaced by this one.
    if (std::fclose(file) != 0 && ok) {
        *error = "cannot write " + path;
        ok = false;
    }
    return ok;
}

}  // namespace zkexhand
