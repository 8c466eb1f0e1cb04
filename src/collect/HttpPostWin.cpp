/*
 * Sends one HTTP POST through WinHTTP and waits for the answer. The address is split into its
 * parts, then session, connection and request are opened in that order, each from the one before.
 * A failure on the way returns early with answer.error set; otherwise the status, the retry delay
 * and a body of limited size are read from the request.
 */
#include <windows.h>
// winhttp.h needs windows.h first.
#include <winhttp.h>

#include <string>

#include "collect/HttpPost.h"

namespace {

// UTF-8 text never needs more UTF-16 units than it has bytes, so size + 1 leaves room for the
// terminator. The returned length counts it and the resize takes it off: "abc" gives 4, then 3. A
// failed conversion gives an empty text.
std::wstring Wide(const std::string& text) {
    std::wstring wide(text.size() + 1, L'\0');
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<size_t>(length - 1) : 0);
    return wide;
}

// Locals are destroyed in reverse order, so the request closes before the connection and the
// session. A copy would close its handle twice.
struct HttpHandle {
    HINTERNET handle;
    ~HttpHandle() {
        if (handle != nullptr) WinHttpCloseHandle(handle);
    }
};

std::string LastError(const char* step) {
    return std::string(step) + " failed (" + std::to_string(GetLastError()) + ")";
}

long HeaderNumber(HINTERNET request, DWORD query) {
    DWORD value = 0, size = sizeof(value);
    if (!WinHttpQueryHeaders(request, query | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &value,
                             &size, WINHTTP_NO_HEADER_INDEX))
        return -1;
    return static_cast<long>(value);
}

}  // namespace

PostAnswer HttpPost(const std::string& url, std::string_view body, const std::string& contentType,
                    const std::string& contentEncoding, const FetchLimits& limits) {
    PostAnswer answer;
    std::wstring wideUrl = Wide(url);
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    // A length of -1 with a null pointer asks for a pointer into wideUrl, so the parts are not
    // null-terminated and are copied out by length below.
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
        answer.error = "not an HTTP address";
        return answer;
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // The system's proxy settings, as the customer's other programs use them.
    HttpHandle session{WinHttpOpen(L"zke", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0)};
    if (session.handle == nullptr) {
        answer.error = LastError("WinHttpOpen");
        return answer;
    }
    // The cap keeps the milliseconds within an int; 30 seconds give 30000. Resolving, connecting,
    // sending and receiving each get this time, so the whole call may take longer.
    const int ms = static_cast<int>(limits.seconds > 2000000 ? 2000000000 : limits.seconds * 1000);
    WinHttpSetTimeouts(session.handle, ms, ms, ms, ms);
    HttpHandle connection{WinHttpConnect(session.handle, host.c_str(), parts.nPort, 0)};
    HttpHandle request{
        connection.handle == nullptr
            ? nullptr
            : WinHttpOpenRequest(connection.handle, L"POST", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)};
    // A failed connect leaves this handle null too.
    if (request.handle == nullptr) {
        answer.error = LastError("WinHttpOpenRequest");
        return answer;
    }
    std::wstring headers = L"Content-Type: " + Wide(contentType) + L"\r\n";
    if (!contentEncoding.empty()) headers += L"Content-Encoding: " + Wide(contentEncoding) + L"\r\n";
    if (!WinHttpSendRequest(request.handle, headers.c_str(), static_cast<DWORD>(headers.size()),
                            const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                            static_cast<DWORD>(body.size()), 0) ||
        !WinHttpReceiveResponse(request.handle, nullptr)) {
        answer.error = LastError("sending");
        return answer;
    }
    answer.status = HeaderNumber(request.handle, WINHTTP_QUERY_STATUS_CODE);
    answer.retryAfter = HeaderNumber(request.handle, WINHTTP_QUERY_RETRY_AFTER);
    answer.reached = answer.status > 0;
    char block[4096];
    DWORD got = 0;
    // Reaching maxBytes is no error, the body is just cut: with 10000, three full blocks add 4096,
    // 4096 and 1808.
    while (answer.body.size() < limits.maxBytes &&
           WinHttpReadData(request.handle, block, sizeof(block), &got) && got > 0)
        answer.body.append(
            block, got < limits.maxBytes - answer.body.size() ? got : limits.maxBytes - answer.body.size());
    return answer;
}
