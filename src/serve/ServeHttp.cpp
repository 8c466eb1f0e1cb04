#include "serve/ServeHttp.h"

#include <regex>

namespace zkexhand {

namespace {

bool IsLoopback(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

// Compares in time that does not depend on where the texts differ.
bool SameToken(const std::string& given, const std::string& token) {
    unsigned diff = given.size() == token.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i]) ^
                (i < token.size() ? static_cast<unsigned char>(token[i]) : 0u);
    return diff == 0;
}

// A date, or a date and time, as ISO 8601 prefixes of the report's local time.
bool IsTimeFilter(const std::string& text) {
    static const std::regex kTime(R"(\d{4}-\d{2}-\d{2}(T\d{2}(:\d{2}(:\d{2}(\.\d{1,3})?)?)?)?)");
    return std::regex_match(text, kTime);
}

bool IsVersionFilter(const std::string& text) {
    return text.size() <= 64 && text.find_first_not_of("0123456789.") == std::string::npos;
}

// The one rule both kinds of access follow today: the token of --token-file, else a loopback
// client. verb and gerund: what the answer says the request wanted to do.
bool HoldsAccess(const ServeSettings& settings, const httplib::Request& req, httplib::Response& res,
                 const char* verb, const char* gerund) {
    if (settings.token.empty()) {
        if (IsLoopback(req.remote_addr)) return true;
        Refuse(res, 403, std::string("without a token file only loopback clients may ") + verb);
        return false;
    }
    const std::string given = req.get_header_value("Authorization");
    if (given.rfind("Bearer ", 0) == 0 && SameToken(given.substr(7), settings.token)) return true;
    res.set_header("WWW-Authenticate", "Bearer");
    Refuse(res, 401, std::string(gerund) + " needs Authorization: Bearer TOKEN");
    return false;
}

}  // namespace

bool ReadBucketFilter(const httplib::Request& req, BucketFilter* filter, std::string* reason) {
    filter->version = req.get_param_value("version");
    filter->module = req.get_param_value("module");
    filter->os = req.get_param_value("os");
    filter->since = req.get_param_value("since");
    filter->until = req.get_param_value("until");
    filter->text = req.get_param_value("q");
    filter->annotation = req.get_param_value("annotation");
    for (const auto& [name, value] :
         {std::pair<const char*, const std::string*>{"since", &filter->since}, {"until", &filter->until}}) {
        if (!value->empty() && !IsTimeFilter(*value)) {
            *reason = std::string(name) + " needs a date: YYYY-MM-DD or YYYY-MM-DDThh:mm:ss";
            return false;
        }
    }
    if (!filter->annotation.empty() && filter->annotation.find(':') == std::string::npos) {
        *reason = "annotation needs KEY:VALUE";
        return false;
    }
    if (!IsVersionFilter(filter->version)) {
        *reason = "version needs a version: digits and dots";
        return false;
    }
    return true;
}

bool AnnouncedLength(const httplib::Request& req, uint64_t* length) {
    const std::string text = req.get_header_value("Content-Length");
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *length = std::stoull(text);
    return true;
}

void Answer(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(JsonText(body) + "\n", "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& reason) {
    Answer(res, status, Json{{"error", reason}});
}

bool MayRead(const ServeSettings& settings, const httplib::Request& req, httplib::Response& res) {
    return HoldsAccess(settings, req, res, "read", "reading");
}

bool MayUploadSymbols(const ServeSettings& settings, const httplib::Request& req, httplib::Response& res) {
    return HoldsAccess(settings, req, res, "upload symbols", "uploading symbols");
}

}  // namespace zkexhand
