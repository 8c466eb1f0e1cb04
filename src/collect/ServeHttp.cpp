/*
 * Writes JSON answers and decides whether a request may read. MayRead goes by the client's address
 * when no token is set and by the Authorization header otherwise; on false it has already filled
 * in the refusal, so the caller only has to return.
 */
#include "collect/ServeHttp.h"

namespace zkexhand {

namespace {

// The last form is an IPv4 loopback client as an IPv6 socket reports it.
bool IsLoopback(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

// Compares in time that does not depend on where the texts differ.
bool SameToken(const std::string& given, const std::string& token) {
    // Differing lengths must count here: the loop takes a missing token byte as 0, so "abc" plus a
    // zero byte would otherwise equal "abc".
    unsigned diff = given.size() == token.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i]) ^
                (i < token.size() ? static_cast<unsigned char>(token[i]) : 0u);
    return diff == 0;
}

}  // namespace

void Answer(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(JsonText(body) + "\n", "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& reason) {
    Answer(res, status, Json{{"error", reason}});
}

bool MayRead(const ServeSettings& settings, const httplib::Request& req, httplib::Response& res,
             const char* verb, const char* gerund) {
    if (settings.token.empty()) {
        if (IsLoopback(req.remote_addr)) return true;
        Refuse(res, 403, std::string("without a token file only loopback clients may ") + verb);
        return false;
    }
    // Once a token is set, loopback clients need it too.
    const std::string given = req.get_header_value("Authorization");
    if (given.rfind("Bearer ", 0) == 0 && SameToken(given.substr(7), settings.token)) return true;
    res.set_header("WWW-Authenticate", "Bearer");
    Refuse(res, 401, std::string(gerund) + " needs Authorization: Bearer TOKEN");
    return false;
}

}  // namespace zkexhand
