#include <windows.h>
// winhttp.h needs windows.h first.
#include <winhttp.h>

#include <cstdio>
#include <string>

#include "zke/HttpFetch.h"

namespace zkexhand {

namespace {

std::wstring Wide(const std::string& text) {
    std::wstring wide(text.size() + 1, L'\0');
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<size_t>(length - 1) : 0);
    return wide;
}

// Closes a WinHTTP handle when it goes out of scope.
struct HttpHandle {
    HINTERNET handle;
    ~HttpHandle() {
        if (handle != nullptr) WinHttpCloseHandle(handle);
    }
};

// Wine's WinHTTP passes a socket's WSAETIMEDOUT on where Windows gives ERROR_WINHTTP_TIMEOUT.
constexpr DWORD kSocketTimedOut = 10060;

bool TimedOut(DWORD code) {
    return code == ERROR_WINHTTP_TIMEOUT || code == kSocketTimedOut;
}

std::string LastError(const char* step) {
    return std::string(step) + " failed (" + std::to_string(GetLastError()) + ")";
}

}  // namespace

bool HttpGetToFile(const std::string& url, const std::string& path, const FetchLimits& limits,
                   std::string* error) {
    const ULONGLONG deadline = GetTickCount64() + 1000ull * limits.seconds;
    std::wstring wideUrl = Wide(url);
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
        *error = "not an HTTP address";
        return false;
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    HttpHandle session{
        WinHttpOpen(L"zke", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
    if (session.handle == nullptr) {
        *error = LastError("WinHttpOpen");
        return false;
    }
    const int ms = static_cast<int>(limits.seconds > 2000000 ? 2000000000 : limits.seconds * 1000);
    WinHttpSetTimeouts(session.handle, ms, ms, ms, ms);
    DWORD redirects = kMaxRedirects;
    WinHttpSetOption(session.handle, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                     sizeof(redirects));
    HttpHandle connection{WinHttpConnect(session.handle, host.c_str(), parts.nPort, 0)};
    HttpHandle request{
        connection.handle == nullptr
            ? nullptr
            : WinHttpOpenRequest(connection.handle, L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)};
    if (request.handle == nullptr) {
        *error = LastError("WinHttpOpenRequest");
        return false;
    }
    if (!WinHttpSendRequest(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            0) ||
        !WinHttpReceiveResponse(request.handle, nullptr)) {
        const DWORD code = GetLastError();
        if (TimedOut(code))
            *error = "no whole answer within " + std::to_string(limits.seconds) + " s";
        else if (code == ERROR_WINHTTP_REDIRECT_FAILED)
            *error = "more than " + std::to_string(kMaxRedirects) + " redirects";
        else
            *error = "the request failed (" + std::to_string(code) + ")";
        return false;
    }
    DWORD status = 0, size = sizeof(status);
    WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    if (status >= 300 && status < 400) {
        *error = "more than " + std::to_string(kMaxRedirects) + " redirects";
        return false;
    }
    if (status != 200) {
        *error = "HTTP status " + std::to_string(status);
        return false;
    }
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
        if (!WinHttpReadData(request.handle, block, sizeof(block), &got)) {
            *error = TimedOut(GetLastError())
                         ? "no whole answer within " + std::to_string(limits.seconds) + " s"
                         : LastError("WinHttpReadData");
            ok = false;
            break;
        }
        if (got == 0) break;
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
    if (std::fclose(file) != 0 && ok) {
        *error = "cannot write " + path;
        ok = false;
    }
    return ok;
}

}  // namespace zkexhand
