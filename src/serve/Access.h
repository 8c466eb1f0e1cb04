#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "serve/RateLimit.h"

namespace zkexhand {

struct ServeSettings;

// Who a request comes from, and the dashboard's logins: the sessions a browser holds after it
// typed the token (or a name and password of the users file) into the login page.

// Where a request comes from. A request with a forwarding header (Forwarded, X-Forwarded-For,
// X-Real-IP) is forwarded, whoever sent it, and so never counts as a loopback client; only
// from a trusted proxy is the address it names believed: the right-most one that is not itself
// a trusted proxy. secure: that proxy says the client spoke TLS to it.
struct Client {
    std::string address;
    bool forwarded = false;
    bool secure = false;
};
Client ClientOf(const ServeSettings& settings, const httplib::Request& req);

bool IsLoopbackAddress(const std::string& address);
// An IPv4 or IPv6 address in the one form inet_ntop writes (an IPv4-mapped one as IPv4), so
// that two spellings of an address compare equal; false for what is not one.
bool CanonicalAddress(const std::string& text, std::string* address);

// Compares two secrets in time that depends on neither's bytes nor on where they differ.
bool SameSecret(const std::string& given, const std::string& secret);

// A password's record for the users file: "pbkdf2-sha256$ITERATIONS$SALT$HASH" (hex).
std::string HashPassword(const std::string& password);
bool PasswordMatches(const std::string& record, const std::string& password);

// The users file: "NAME:RECORD" lines. false with *error.
bool ReadUsers(const std::string& path, std::map<std::string, std::string>* users, std::string* error);
// Adds NAME (or gives it the new password) and writes the file anew, readable by its owner only.
bool AddUser(const std::string& path, const std::string& name, const std::string& password,
             std::string* error);
bool IsUserName(const std::string& name);

constexpr char kSessionCookie[] = "zke_session";
constexpr size_t kMaxCookieHeader = 4096;

class Logins {
  public:
    struct Session {
        std::string user;  // empty: logged in with the token
        std::string csrf;  // what a form or X-CSRF-Token must carry to change anything
        std::chrono::steady_clock::time_point expires;
    };
    static constexpr size_t kMaxSessions = 1000;
    static constexpr auto kSessionLife = std::chrono::hours(12);
    static constexpr unsigned kAttemptsPerMinute = 10;

    // token: the token of --token-file, or empty; users: the users file's, or none. Logging
    // in asks for a name and password when there are users, else for the token.
    Logins(std::string token, std::map<std::string, std::string> users)
        : token_(std::move(token)), users_(std::move(users)), attempts_(kAttemptsPerMinute) {}

    bool ByName() const { return !users_.empty(); }
    // Every attempt counts against the address, the good ones too: a flood of guesses costs the
    // server at most kAttemptsPerMinute password hashes a minute an address.
    bool TakeAttempt(const std::string& address, unsigned* retryAfter) {
        return attempts_.Take(address, retryAfter);
    }
    bool Matches(const std::string& user, const std::string& password) const;

    // A new session's id (the cookie's value) with *session filled; the oldest session goes when
    // there are kMaxSessions.
    std::string Start(const std::string& user, Session* session);
    // The live session of the request's cookie; false when it has none or it expired.
    bool Find(const httplib::Request& req, Session* session);
    void End(const httplib::Request& req);

  private:
    using Clock = std::chrono::steady_clock;
    // Sessions by the SHA-256 of their id, so a lookup's time says nothing of a stored id.
    static bool KeyOf(const httplib::Request& req, std::string* key);

    const std::string token_;
    const std::map<std::string, std::string> users_;
    RateLimit attempts_;
    std::mutex mutex_;
    std::map<std::string, Session> sessions_;
};

}  // namespace zkexhand
