#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "serve/AlertSender.h"
#include "serve/PrepareReport.h"
#include "triage/JsonText.h"

namespace zkexhand {

// What zke serve was started with, and what every route of it shares: the answers and the
// rules of who may read and who may upload.

class Logins;

constexpr size_t kDefaultMaxReport = 4u << 20;
constexpr uint64_t kDefaultMaxSymbolFile = uint64_t(1) << 30;  // a large program's PDB

struct ServeSettings {
    std::string db = "sqlite:zke.db";
    std::string host = "127.0.0.1";
    int port = 8080;
    std::string token;    // empty: only loopback clients read, or anyone with openRead
    std::string symbols;  // the symbol store reports are symbolized from; empty: none
    PrepareOptions prepare;
    size_t maxReport = kDefaultMaxReport;
    uint64_t maxSymbolFile = kDefaultMaxSymbolFile;
    unsigned ratePerAddress = 600, ratePerBucket = 120;  // reports a minute
    unsigned keepDays = 0;                               // 0: keep every text
    unsigned connectionSeconds = 30;      // the longest a connection waits for a worker or a request
    unsigned connectionsPerAddress = 32;  // in requests at once; 0: any

    bool openRead = false;
    // The proxies whose forwarding headers name the client.
    std::vector<std::string> trustedProxies;
    // The dashboard's sessions, with a token or users file; null while reading is open.
    std::shared_ptr<Logins> logins;
    AlertSettings alerts;
};

// The longest body a report's request may announce: compressed, a little above the bound.
inline uint64_t MaxReportBody(const ServeSettings& settings) {
    return settings.maxReport + settings.maxReport / 16 + 1024;
}

// The request's announced Content-Length; false when it has none that reads as a number.
bool AnnouncedLength(const httplib::Request& req, uint64_t* length);
// False with the answer (400, the connection closed) when the request's body has no one
// length: Content-Length given twice with different values, or beside Transfer-Encoding. The
// HTTP library reads the first, a proxy in front may take another.
bool CheckFraming(const httplib::Request& req, httplib::Response& res);

// A JSON body with the status.
void Answer(httplib::Response& res, int status, const Json& body);
// {"error": reason} with the status.
void Refuse(httplib::Response& res, int status, const std::string& reason);

// True when the request may read reports, buckets and pages: the token as Bearer, a session
// of the login page (with its CSRF token for anything but GET and HEAD), or with neither a
// token nor users a loopback client that is not forwarded (anyone under openRead); false with
// the answer (401 or 403) given.
bool MayRead(const ServeSettings& settings, const httplib::Request& req, httplib::Response& res);
// True when the request may file symbols, which changes every stored report's bucket: the same
// holders as reading for now (the one token), a rule of its own so that the two can part.
bool MayUploadSymbols(const ServeSettings& settings, const httplib::Request& req, httplib::Response& res);

// The bucket filter of a request's parameters (version, module, os, since, until, q); false with
// *reason for a value that is not one: a time that is not an ISO 8601 date (or date and time),
// a version that is not digits and dots.
bool ReadBucketFilter(const httplib::Request& req, BucketFilter* filter, std::string* reason);

// The seconds since and until of a request name, in the form of the bucket filter's, as UTC:
// *from the first second of since's prefix (the earliest when none), *to the last of until's
// (the latest when none). False with *reason as ReadBucketFilter.
bool ReadTimeSpan(const httplib::Request& req, int64_t* from, int64_t* to, std::string* reason);

}  // namespace zkexhand
