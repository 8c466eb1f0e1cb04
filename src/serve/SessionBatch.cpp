/*
 * Turns the JSON body of a batch of runs into StoredSession records, or into one reason why not.
 * ReadSessionBatch checks the outer object, its array and the count, then passes each item to
 * ReadSession, which reads the members in a fixed order and stops at the first wrong one. The
 * small readers test a member's JSON type before taking its value, since the JSON library throws
 * on a mismatch.
 */
#include "serve/SessionBatch.h"

#include <nlohmann/json.hpp>

#include "base/Hex.h"

namespace zkexhand {

namespace {

// 9999-12-31T23:59:59Z: past any clock's reading, so a larger number is a sender's fault.
constexpr int64_t kLatestTime = 253402300799;
// Counted in bytes, so a name in UTF-8 with longer characters reaches the bound sooner.
constexpr size_t kMaxModuleName = 260;
constexpr size_t kMaxVersion = 64;

bool IsSessionId(const std::string& text) {
    return text.size() >= 16 && text.size() <= 64 && IsHexText(text, HexLetters::Lower);
}

// An empty version passes, though ReadText still wants the member to be there as a string.
bool IsVersion(const std::string& text) {
    return text.size() <= kMaxVersion && text.find_first_not_of("0123456789.") == std::string::npos;
}

bool IsModuleName(const std::string& text) {
    if (text.empty() || text.size() > kMaxModuleName) return false;
    for (const char c : text) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there, and
        // names in UTF-8 would be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool ReadText(const nlohmann::json& session, const char* name, std::string* value) {
    const auto found = session.find(name);
    if (found == session.end() || !found->is_string()) return false;
    *value = found->get<std::string>();
    return true;
}

// A whole number of seconds from 0 to kLatestTime (1.5, -1 and 1e20 are not).
bool ReadTime(const nlohmann::json& session, const char* name, int64_t* value) {
    const auto found = session.find(name);
    if (found == session.end() || !found->is_number_integer()) return false;
    // The parser keeps a whole number without a minus sign as unsigned, so it is compared
    // unsigned, before any conversion could change it. 253402300799 is taken, 253402300800 is not.
    if (found->is_number_unsigned()) {
        const uint64_t seconds = found->get<uint64_t>();
        if (seconds > static_cast<uint64_t>(kLatestTime)) return false;
        *value = static_cast<int64_t>(seconds);
        return true;
    }
    *value = found->get<int64_t>();
    return *value >= 0 && *value <= kLatestTime;
}

bool ReadOutcome(const nlohmann::json& session, SessionOutcome* outcome) {
    std::string text;
    if (!ReadText(session, "outcome", &text)) return false;
    for (const SessionOutcome o :
         {SessionOutcome::kEnded, SessionOutcome::kCrashed, SessionOutcome::kAbnormal}) {
        // Compared with SessionOutcomeName's own spelling, so the accepted words follow that
        // function; the match is exact, case included.
        if (text == SessionOutcomeName(o)) {
            *outcome = o;
            return true;
        }
    }
    return false;
}

// The first member of a session that is not as it should be; empty when every one is.
std::string ReadSession(const nlohmann::json& item, StoredSession* s) {
    if (!item.is_object()) return "a session that is not an object";
    if (!ReadText(item, "id", &s->id) || !IsSessionId(s->id)) return "id: 16 to 64 lower-case hex digits";
    if (!ReadText(item, "module", &s->module) || !IsModuleName(s->module))
        return "module: a file name of 1 to 260 bytes";
    if (!ReadText(item, "version", &s->version) || !IsVersion(s->version))
        return "version: digits and dots, at most 64";
    if (!ReadTime(item, "started", &s->started)) return "started: Unix seconds";
    if (!ReadTime(item, "ended", &s->ended)) return "ended: Unix seconds or 0";
    if (!ReadOutcome(item, &s->outcome)) return "outcome: \"ended\", \"crashed\" or \"abnormal\"";
    const auto hung = item.find("hung");
    if (hung == item.end() || !hung->is_boolean()) return "hung: true or false";
    s->hung = hung->get<bool>();
    return "";
}

}  // namespace

bool ReadSessionBatch(const std::string& body, const std::string& installation,
                      std::vector<StoredSession>* sessions, std::string* reason) {
    sessions->clear();
    // With false as the third argument, bad JSON gives a discarded value and no exception.
    const nlohmann::json batch = nlohmann::json::parse(body, nullptr, false);
    if (batch.is_discarded() || !batch.is_object()) {
        *reason = "the body is not a JSON object";
        return false;
    }
    const auto list = batch.find("sessions");
    if (list == batch.end() || !list->is_array()) {
        *reason = "the body has no \"sessions\" array";
        return false;
    }
    if (list->size() > kMaxSessionsPerBatch) {
        *reason = "more than " + std::to_string(kMaxSessionsPerBatch) + " sessions in one request";
        return false;
    }
    for (size_t i = 0; i < list->size(); ++i) {
        StoredSession session;
        // The installation is the caller's; a member of that name in the body is not looked at.
        session.installation = installation;
        const std::string wrong = ReadSession((*list)[i], &session);
        // Positions count from 0, so a fault in the third session reads "session 2: ...". The
        // sessions already read are dropped with it.
        if (!wrong.empty()) {
            *reason = "session " + std::to_string(i) + ": " + wrong;
            sessions->clear();
            return false;
        }
        sessions->push_back(std::move(session));
    }
    // An empty array gets here too: true, with no sessions.
    return true;
}

}  // namespace zkexhand
