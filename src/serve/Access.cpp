/*
 * Works out which client a request comes from, checks passwords and keeps login sessions. ClientOf
 * starts from the connection's peer and reads forwarding headers only when that peer is a
 * configured proxy. Passwords live in a users file as salted PBKDF2 records, which ReadUsers loads
 * and AddUser rewrites. Logins checks a password against those records or a single token, and
 * holds its sessions in memory under a hash of the cookie's id; Start, Find and End reach that map
 * under one mutex.
 */
#include "serve/Access.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/Hex.h"
#include "serve/ServeHttp.h"
#include "triage/Sha256.h"

namespace zkexhand {

namespace {

// Written into each new record, so a change leaves old records valid with their own count.
// PasswordMatches accepts at most eight digits.
constexpr unsigned kPasswordIterations = 600000;
// PasswordMatches refuses a record whose hash has another length, so changing kHashBytes would
// shut out existing users.
constexpr size_t kSaltBytes = 16, kHashBytes = 32;
// A forwarded address longer than any address is kept only this far, as a rate limit's key.
constexpr size_t kMaxAddress = 64;

std::string Trimmed(const std::string& text) {
    const size_t from = text.find_first_not_of(" \t");
    if (from == std::string::npos) return std::string();
    return text.substr(from, text.find_last_not_of(" \t") + 1 - from);
}

// An empty part in the middle is kept, one at the end is not: "a,,b" gives three parts, "a,b,"
// two, and empty text none.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(Trimmed(part));
    return parts;
}

// "1.2.3.4:80" -> "1.2.3.4", "[2001:DB8:0::1]:80" -> "2001:db8::1", "::ffff:1.2.3.4" -> "1.2.3.4";
// what is not an address stays as it is, cut short.
std::string BareAddress(std::string text) {
    // The Forwarded header quotes a value that holds brackets or a port.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    if (!text.empty() && text.front() == '[') {
        // The count is the bracket's index less one, because the text starts after the opening
        // one: with ] at index 4, three characters are taken from index 1.
        text = text.substr(1, text.find(']') == std::string::npos ? std::string::npos : text.find(']') - 1);
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        // Exactly one colon means a port follows; a bare IPv6 address has at least two and is left
        // whole.
        text = text.substr(0, text.find(':'));
    }
    std::string canonical;
    return CanonicalAddress(text, &canonical) ? canonical : text.substr(0, kMaxAddress);
}

std::string Lower(std::string text) {
    // tolower is undefined for negative values, which a plain char can hold.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Every value of a header, in the order given, as one list.
std::string Joined(const httplib::Request& req, const char* name) {
    std::string joined;
    // A proxy may add a header line of its own instead of extending the one it got, so the lines
    // are joined before they are split.
    const auto range = req.headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) joined += (joined.empty() ? "" : ",") + it->second;
    return joined;
}

// The addresses a forwarding header names, the client's first, and the protocol the last proxy
// was spoken to in (empty when it does not say).
std::vector<std::string> ForwardedChain(const httplib::Request& req, std::string* proto) {
    std::vector<std::string> chain;
    // Just one family of headers is read: Forwarded wins over X-Forwarded-For, and X-Real-IP
    // counts only without both.
    if (req.has_header("Forwarded")) {
        for (const std::string& element : Split(Joined(req, "Forwarded"), ',')) {
            for (const std::string& pair : Split(element, ';')) {
                const size_t equals = pair.find('=');
                if (equals == std::string::npos) continue;
                const std::string key = Lower(Trimmed(pair.substr(0, equals)));
                const std::string value = BareAddress(Trimmed(pair.substr(equals + 1)));
                if (key == "for") chain.push_back(value);
                // Later elements overwrite earlier ones, which leaves the last proxy's protocol.
                if (key == "proto") *proto = Lower(value);
            }
        }
    } else if (req.has_header("X-Forwarded-For")) {
        for (const std::string& address : Split(Joined(req, "X-Forwarded-For"), ','))
            chain.push_back(BareAddress(address));
        const std::vector<std::string> protos = Split(Joined(req, "X-Forwarded-Proto"), ',');
        if (!protos.empty()) *proto = Lower(protos.back());
    } else {
        chain.push_back(BareAddress(Trimmed(req.get_header_value("X-Real-IP"))));
        *proto = Lower(Trimmed(req.get_header_value("X-Forwarded-Proto")));
    }
    // Empty entries name nobody, so the chain can come back empty even though a header was there.
    chain.erase(std::remove(chain.begin(), chain.end(), std::string()), chain.end());
    return chain;
}

// The listed proxies are compared as they stand, so an entry has to be in the form BareAddress
// gives, such as plain IPv4 for a mapped address.
bool IsTrustedProxy(const ServeSettings& settings, const std::string& address) {
    const std::string bare = BareAddress(address);
    return std::find(settings.trustedProxies.begin(), settings.trustedProxies.end(), bare) !=
           settings.trustedProxies.end();
}

std::string RandomHex(size_t bytes) {
    std::vector<unsigned char> random(bytes);
    // Without the system's random bytes no session could be unguessable: the server stops.
    if (RAND_bytes(random.data(), static_cast<int>(bytes)) != 1) abort();
    std::string hex(2 * bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) WriteHex(&hex[2 * i], random[i], 2, kLowerHexDigits);
    return hex;
}

bool Pbkdf2(const std::string& password, const std::string& salt, unsigned iterations, std::string* hash) {
    unsigned char out[kHashBytes];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), sizeof(out), out) != 1)
        return false;
    hash->assign(reinterpret_cast<const char*>(out), sizeof(out));
    return true;
}

bool FromHex(const std::string& hex, std::string* bytes) {
    // Checked before *bytes is cleared, so a refused text leaves it unchanged. Capital digits are
    // refused.
    if (hex.size() % 2 != 0 || !IsHexText(hex, HexLetters::Lower)) return false;
    bytes->clear();
    for (size_t i = 0; i < hex.size(); i += 2)
        bytes->push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return true;
}

std::string Hex(const std::string& bytes) {
    std::string hex(2 * bytes.size(), '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        WriteHex(&hex[2 * i], static_cast<unsigned char>(bytes[i]), 2, kLowerHexDigits);
    return hex;
}

}  // namespace

Client ClientOf(const ServeSettings& settings, const httplib::Request& req) {
    Client client;
    // The peer's own address is the answer unless the headers may be read.
    client.address = BareAddress(req.remote_addr);
    client.forwarded =
        req.has_header("Forwarded") || req.has_header("X-Forwarded-For") || req.has_header("X-Real-IP");
    // forwarded stays set for a peer that is not listed, so the caller can still see that headers
    // came along.
    if (!client.forwarded || !IsTrustedProxy(settings, req.remote_addr)) return client;
    std::string proto;
    const std::vector<std::string> chain = ForwardedChain(req, &proto);
    if (chain.empty()) return client;
    // Every proxy appends the address it was spoken to from; what is left of the first one
    // that is not ours was written by whoever sent it and proves nothing.
    client.address = chain.front();
    // Read from the right, nearest proxy first. With p listed and the chain "a, b, p", p is passed
    // over and b is the client; a is only what b claimed. If every entry is a listed proxy, the
    // leftmost stays.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!IsTrustedProxy(settings, *it)) {
            client.address = *it;
            break;
        }
    }
    client.secure = proto == "https";
    return client;
}

// Works on the text, so IPv6 loopback is recognised only in its short form, which CanonicalAddress
// produces.
bool IsLoopbackAddress(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

// Gives one spelling for each address, so that text comparison is enough elsewhere. *address is
// not touched when the text is no address.
bool CanonicalAddress(const std::string& text, std::string* address) {
    in_addr v4 = {};
    in6_addr v6 = {};
    char shown[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (!IN6_IS_ADDR_V4MAPPED(&v6)) {
            *address = inet_ntop(AF_INET6, &v6, shown, sizeof(shown));
            return true;
        }
        // A mapped IPv4 address sits in the last 4 of the 16 bytes; it is printed as plain IPv4
        // below.
        std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
    } else if (inet_pton(AF_INET, text.c_str(), &v4) != 1) {
        return false;
    }
    *address = inet_ntop(AF_INET, &v4, shown, sizeof(shown));
    return true;
}

// Hashing first gives both sides the same length, which the constant-time comparison needs,
// whatever length was given.
bool SameSecret(const std::string& given, const std::string& secret) {
    const std::string a = Sha256Hex(given), b = Sha256Hex(secret);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns an empty string when the derivation fails. The record has four parts divided by $:
// scheme, iterations, salt and hash, the last two in hex.
std::string HashPassword(const std::string& password) {
    std::string salt, hash;
    FromHex(RandomHex(kSaltBytes), &salt);
    if (!Pbkdf2(password, salt, kPasswordIterations, &hash)) return std::string();
    return "pbkdf2-sha256$" + std::to_string(kPasswordIterations) + "$" + Hex(salt) + "$" + Hex(hash);
}

bool PasswordMatches(const std::string& record, const std::string& password) {
    const std::vector<std::string> parts = Split(record, '$');
    std::string salt, hash, computed;
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256" || parts[1].empty() || parts[1].size() > 8 ||
        parts[1].find_first_not_of("0123456789") != std::string::npos || !FromHex(parts[2], &salt) ||
        !FromHex(parts[3], &hash) || hash.size() != kHashBytes)
        return false;
    // At most eight digits got this far, so stoul cannot overflow and the value, 99999999 at most,
    // fits the int that Pbkdf2 passes on.
    const unsigned long iterations = std::stoul(parts[1]);
    if (iterations == 0 || !Pbkdf2(password, salt, static_cast<unsigned>(iterations), &computed))
        return false;
    // Both sides are kHashBytes long by now, and the time taken does not depend on where they
    // differ.
    return CRYPTO_memcmp(computed.data(), hash.data(), kHashBytes) == 0;
}

// The colon and line breaks are left out of the set because they divide the users file.
bool IsUserName(const std::string& name) {
    return !name.empty() && name.size() <= 64 &&
           name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._@-") ==
               std::string::npos;
}

// Stops at the first bad line; entries read before it stay in *users. A name listed twice keeps
// its last record.
bool ReadUsers(const std::string& path, std::map<std::string, std::string>* users, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = path + ": the users file cannot be opened";
        return false;
    }
    size_t number = 0;
    for (std::string line; std::getline(file, line);) {
        // Blank lines are counted too, so the number in the message matches the file's lines.
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const size_t colon = line.find(':');
        const std::string name = line.substr(0, colon);
        // 14 is the length of "pbkdf2-sha256$". Only the start of the record is checked here;
        // PasswordMatches parses the rest at login.
        if (colon == std::string::npos || !IsUserName(name) ||
            line.find(':', colon + 1) != std::string::npos ||
            line.compare(colon + 1, 14, "pbkdf2-sha256$") != 0) {
            *error =
                path + ":" + std::to_string(number) + ": not NAME:pbkdf2-sha256$... (zke serve --add-user)";
            return false;
        }
        (*users)[name] = line.substr(colon + 1);
    }
    return true;
}

bool AddUser(const std::string& path, const std::string& name, const std::string& password,
             std::string* error) {
    std::map<std::string, std::string> users;
    // A missing file means a first user, but one that cannot be read ends the call: going on would
    // replace it with a list lacking its users.
    if (access(path.c_str(), F_OK) == 0 && !ReadUsers(path, &users, error)) return false;
    // A name already there gets the new password.
    users[name] = HashPassword(password);
    const std::string temporary = path + ".tmp";
    // The mode is fixed when the file is created, so the mask has to be set before the open; the
    // file is then open to its owner alone. The mask belongs to the whole process and is put back
    // at once.
    const mode_t old = umask(077);
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    umask(old);
    for (const auto& [user, record] : users) file << user << ':' << record << '\n';
    // Closed before the test, so that a write failing only at the last flush still shows in the
    // stream.
    file.close();
    if (!file || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        *error = path + ": the users file cannot be written";
        return false;
    }
    return true;
}

bool Logins::Matches(const std::string& user, const std::string& password) const {
    // Without named users the name is ignored and the password is compared with the token; an
    // empty token matches nothing.
    if (!ByName()) return !token_.empty() && SameSecret(password, token_);
    const auto found = users_.find(user);
    // An unknown name costs the same hash as a known one, so the time does not tell them apart.
    static const std::string kUnknown = HashPassword("no user has this password");
    const bool matches = PasswordMatches(found == users_.end() ? kUnknown : found->second, password);
    return found != users_.end() && matches;
}

std::string Logins::Start(const std::string& user, Session* session) {
    // The caller gets the plain id, while the map is keyed by its hash: what the map holds cannot
    // be used as a cookie.
    std::string id = RandomHex(32);
    session->user = user;
    session->csrf = RandomHex(32);
    session->expires = Clock::now() + kSessionLife;
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    // Expired sessions go first, so that they do not push out a live one below.
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = it->second.expires <= now ? sessions_.erase(it) : std::next(it);
    // At the limit the session that expires soonest makes room. Find does not extend a session, so
    // that is the one begun earliest.
    if (sessions_.size() >= kMaxSessions) {
        sessions_.erase(std::min_element(
            sessions_.begin(), sessions_.end(),
            [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; }));
    }
    sessions_[Sha256Hex(id)] = *session;
    return id;
}

// Touches no shared state, so Find and End call it before they take the lock.
bool Logins::KeyOf(const httplib::Request& req, std::string* key) {
    const std::string cookies = req.get_header_value("Cookie");
    // A cookie header past any this server sets is not read at all.
    if (cookies.size() > kMaxCookieHeader) return false;
    for (const std::string& cookie : Split(cookies, ';')) {
        const size_t equals = cookie.find('=');
        if (equals == std::string::npos || cookie.substr(0, equals) != kSessionCookie) continue;
        const std::string id = cookie.substr(equals + 1);
        // The id must look as Start makes it: 32 bytes as 64 lowercase digits. The first cookie of
        // this name decides, even if a later one would be well formed.
        if (id.size() != 64 || !IsHexText(id, HexLetters::Lower)) return false;
        *key = Sha256Hex(id);
        return true;
    }
    return false;
}

// Hands out a copy, which the caller can use after the lock is gone.
bool Logins::Find(const httplib::Request& req, Session* session) {
    std::string key;
    if (!KeyOf(req, &key)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(key);
    if (found == sessions_.end()) return false;
    // A session is over at the very moment it expires, and is removed here without waiting for the
    // next Start.
    if (found->second.expires <= Clock::now()) {
        sessions_.erase(found);
        return false;
    }
    *session = found->second;
    return true;
}

void Logins::End(const httplib::Request& req) {
    std::string key;
    if (!KeyOf(req, &key)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing a key that is not there does nothing, so ending a session twice is harmless.
    sessions_.erase(key);
}

}  // namespace zkexhand
