/*
 * Posts a body through WinHTTP and fills a PostAnswer from the response. The request must be sent
 * and its response received before headers can be queried, and the body is read last, block by
 * block up to the limit. A failure before the response leaves reached false and the reason in
 * error.
 */
#include <string>

#include "send/HttpPost.h"
#include "triage/WinHttpRequestWin.h"

namespace zkexhand {

namespace {

// The -1 for a missing number makes HttpPost leave reached false.
long HeaderNumber(HINTERNET request, DWORD query) {
    DWORD value = 0, size = sizeof(value);
    if (!WinHttpQueryHeaders(request, query | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &value,
                             &size, WINHTTP_NO_HEADER_INDEX))
        return -1;
    return static_cast<long>(value);
}

// A header's value as text (ASCII in the headers this reads); empty when absent or longer
// than a header of theirs is.
std::string HeaderText(HINTERNET request, DWORD query) {
    wchar_t value[256];
    // Counted in bytes, not characters. A value that does not fit with its terminator makes the
    // query fail and gives an empty text.
    DWORD size = sizeof(value);
    if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value, &size,
                             WINHTTP_NO_HEADER_INDEX))
        return "";
    std::string text;
    // On success size holds the bytes written without the terminator, so the loop stops before it.
    for (DWORD i = 0; i < size / sizeof(wchar_t); ++i)
        text += value[i] < 0x80 ? static_cast<char>(value[i]) : '?';
    return text;
}

}  // namespace

PostAnswer HttpPost(const std::string& url, std::string_view body, const std::string& contentType,
                    const std::string& contentEncoding, const FetchLimits& limits) {
    PostAnswer answer;
    WinHttpRequest http;
    // The system's proxy settings, as the customer's other programs use them.
    if (!OpenWinHttpRequest(url, L"POST", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, limits.seconds, &http,
                            &answer.error))
        return answer;
    const HINTERNET request = http.request.handle;
    std::wstring headers = L"Content-Type: " + Wide(contentType) + L"\r\n";
    if (!contentEncoding.empty()) headers += L"Content-Encoding: " + Wide(contentEncoding) + L"\r\n";
    // The whole body goes along with the headers: both lengths are equal, so no separate write
    // follows. The cast is there because the parameter is not const.
    if (!WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(headers.size()),
                            const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                            static_cast<DWORD>(body.size()), 0) ||
        !WinHttpReceiveResponse(request, nullptr)) {
        answer.error = LastError("sending");
        return answer;
    }
    answer.status = HeaderNumber(request, WINHTTP_QUERY_STATUS_CODE);
    answer.retryAfter = HeaderText(request, WINHTTP_QUERY_RETRY_AFTER);
    answer.contentType = HeaderText(request, WINHTTP_QUERY_CONTENT_TYPE);
    answer.reached = answer.status > 0;
    char block[4096];
    DWORD got = 0;
    while (answer.body.size() < limits.maxBytes && WinHttpReadData(request, block, sizeof(block), &got) &&
           got > 0) {
        const uint64_t room = limits.maxBytes - answer.body.size();
        // With a limit of 5000, a full first block leaves room for 904 bytes, and the rest of the
        // second is cut.
        answer.body.append(block, static_cast<size_t>(got < room ? got : room));  // at most got
    }
    return answer;
}

}  // namespace zkexhand
