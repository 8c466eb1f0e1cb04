/*
 * Picks the sessions of a scanned file whose outcome is settled and turns slices of that list into
 * JSON request bodies. The process check comes in as a function pointer, so the choice itself
 * holds no platform code; where that check cannot tell, age and reused process ids decide.
 */
#include "send/SessionBatch.h"

#include "triage/JsonText.h"

namespace zkexhand {

namespace {

bool Abandoned(const SessionFileScan& scan, const Session& session, uint64_t now) {
    // Strictly older: a session started at 1000000 is not yet abandoned at 1604800, but is at
    // 1604801.
    if (session.started + kAbandonedSeconds < now) return true;
    for (const Session& other : scan.sessions) {
        // The later creation time is needed, since the session itself and others of the same
        // process share its id.
        if (other.processId == session.processId && other.processCreated > session.processCreated)
            return true;
    }
    return false;
}

}  // namespace

std::vector<FinishedSession> FinishedSessions(const SessionFileScan& scan, uint64_t now,
                                              ProcessLife (*life)(uint32_t, uint64_t)) {
    std::vector<FinishedSession> finished;
    for (const Session& session : scan.sessions) {
        // Tested before the end mark, so a session with both goes as crashed.
        if (session.crashed) {
            finished.push_back({session, "crashed"});
        } else if (session.endMark) {
            finished.push_back({session, "ended"});
        } else {
            const ProcessLife state = life(session.processId, session.processCreated);
            if (state == ProcessLife::kGone ||
                (state == ProcessLife::kUnknown && Abandoned(scan, session, now)))
                finished.push_back({session, "abnormal"});
        }
    }
    return finished;
}

std::string SessionsBody(const std::vector<FinishedSession>& sessions, size_t first, size_t count) {
    Json list = Json::array();
    // With 2500 sessions, first 2000 and count 1000 give the last 500.
    for (size_t i = first; i < first + count && i < sessions.size(); ++i) {
        const Session& s = sessions[i].session;
        Json item = Json::object();
        item["id"] = s.Id();
        item["module"] = s.module;
        item["version"] = s.version;
        item["started"] = s.started;
        item["ended"] = s.ended;
        item["outcome"] = sessions[i].outcome;
        item["hung"] = s.hung;
        list.push_back(std::move(item));
    }
    Json body = Json::object();
    body["sessions"] = std::move(list);
    return JsonText(body);
}

}  // namespace zkexhand
