/*
 * Opens a WinHTTP request in the order the library needs: crack the URL, then session, connection
 * and request. Each handle goes into *http as soon as it is made, so after a failure whatever was
 * opened closes when the caller's WinHttpRequest is destroyed. Nothing is sent here.
 */
#include "triage/WinHttpRequestWin.h"

namespace zkexhand {

std::wstring Wide(const std::string& text) {
    // UTF-8 never takes fewer bytes than UTF-16 units; the extra unit is for the terminator, which
    // the -1 below makes the call convert and count.
    std::wstring wide(text.size() + 1, L'\0');
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<size_t>(length - 1) : 0);
    return wide;
}

// Wine's WinHTTP passes a socket's WSAETIMEDOUT on where Windows gives ERROR_WINHTTP_TIMEOUT.
constexpr DWORD kSocketTimedOut = 10060;

bool TimedOut(DWORD code) {
    return code == ERROR_WINHTTP_TIMEOUT || code == kSocketTimedOut;
}

std::string LastError(const char* step) {
    return std::string(step) + " failed (" + std::to_string(GetLastError()) + ")";
}

bool OpenWinHttpRequest(const std::string& url, const wchar_t* verb, DWORD accessType, unsigned seconds,
                        WinHttpRequest* http, std::string* error) {
    std::wstring wideUrl = Wide(url);
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    // Lengths of -1 with null pointers make WinHttpCrackUrl point into wideUrl instead of copying,
    // so wideUrl must stay unchanged and the parts are read by length, not up to a terminator.
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
        *error = "not an HTTP address";
        return false;
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    http->session.handle = WinHttpOpen(L"zke", accessType, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (http->session.handle == nullptr) {
        *error = LastError("WinHttpOpen");
        return false;
    }
    // Capped because WinHTTP takes int milliseconds: 2,000,000 seconds gives 2,000,000,000, still
    // under 2,147,483,647.
    const int ms = static_cast<int>(seconds > 2000000 ? 2000000000 : seconds * 1000);
    WinHttpSetTimeouts(http->session.handle, ms, ms, ms, ms);
    http->connection.handle = WinHttpConnect(http->session.handle, host.c_str(), parts.nPort, 0);
    // A failed connect leaves request null, so the one check below covers both steps.
    if (http->connection.handle != nullptr) {
        http->request.handle = WinHttpOpenRequest(
            http->connection.handle, verb, object.c_str(), nullptr, WINHTTP_NO_REFERER,
            WINHTTP_DEFAULT_ACCEPT_TYPES, parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    }
    if (http->request.handle == nullptr) {
        *error = LastError("WinHttpOpenRequest");
        return false;
    }
    return true;
}

}  // namespace zkexhand
