#pragma once

#include <windows.h>
// winhttp.h needs windows.h first.
#include <winhttp.h>

#include <string>

namespace zkexhand {

// What the WinHTTP clients (the symbol fetch, zke send) share: one request opened on a URL.

std::wstring Wide(const std::string& text);  // from UTF-8

// Closes a WinHTTP handle when it goes out of scope.
struct HttpHandle {
    HINTERNET handle = nullptr;
    HttpHandle() = default;
    HttpHandle(const HttpHandle&) = delete;
    HttpHandle& operator=(const HttpHandle&) = delete;
    ~HttpHandle() {
        if (handle != nullptr) WinHttpCloseHandle(handle);
    }
};

struct WinHttpRequest {
    HttpHandle session, connection, request;
};

// True for the error codes that mean a timeout (Windows' own and the one Wine passes on).
bool TimedOut(DWORD code);
// "step failed (code)" with GetLastError's code.
std::string LastError(const char* step);

// Opens session, connection and request for verb on an http:// or https:// url, every
// timeout set to seconds; accessType is WinHttpOpen's. False with *error.
bool OpenWinHttpRequest(const std::string& url, const wchar_t* verb, DWORD accessType, unsigned seconds,
                        WinHttpRequest* http, std::string* error);

}  // namespace zkexhand
