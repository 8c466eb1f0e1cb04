/*
 * Reads the bytes of a session file into sessions, and makes a shorter copy of those bytes. Both
 * jobs start from FindRecords, which finds the whole records in file order and passes over bytes
 * that belong to none. Records are tied together by an id built from process creation time,
 * process id and sequence. A scan folds a session's records into one Session, while compaction
 * picks records and copies their original bytes. Everything works on memory handed in; no file is
 * opened here.
 */
#include "base/SessionFile.h"

#include <algorithm>
#include <map>

namespace zkexhand {

namespace {

// Fills from the right, so short values keep leading zeros: 0x1A in 8 digits gives "0000001a". The
// fixed width keeps the joined ids unambiguous.
std::string Hex(uint64_t value, int digits) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = kDigits[value & 15];
    return text;
}

// Must give the same text as Session::Id, or an id taken from a scan would match nothing in
// CompactSessionFile's drop set.
std::string IdOf(const SessionRecord& record) {
    return Hex(record.processCreated, 16) + Hex(record.processId, 8) + Hex(record.sequence, 8);
}

// A whole record found in the file: where, and its decoded form when its format is known.
struct Found {
    size_t offset;
    bool known;
    SessionRecord record;
};

// Bounded by the bytes: every step takes a whole record or steps over one byte.
std::vector<Found> FindRecords(std::string_view bytes, size_t* stray) {
    std::vector<Found> found;
    *stray = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t at = 0; at < bytes.size();) {
        Found item{at, false, {}};
        // The length test comes first so that decoding never reads past the end; a record cut off
        // there counts as stray bytes.
        const RecordRead read = bytes.size() - at >= kSessionRecordBytes
                                    ? DecodeSessionRecord(data + at, &item.record)
                                    : RecordRead::kNotRecord;
        if (read == RecordRead::kNotRecord) {
            ++*stray;
            ++at;
            continue;
        }
        item.known = read == RecordRead::kKnown;
        found.push_back(item);
        at += kSessionRecordBytes;
    }
    return found;
}

// A crash's time outranks an end mark's, whichever comes first in the file.
void Apply(const SessionRecord& record, Session* session) {
    switch (record.mark) {
        case SessionMark::kStarted:
            break;
        case SessionMark::kHung:
            session->hung = true;
            break;
        case SessionMark::kCrashed:
            session->crashed = true;
            session->ended = record.at;
            break;
        case SessionMark::kEnded:
            session->endMark = true;
            if (!session->crashed) session->ended = record.at;
            break;
    }
}

Session NewSession(const SessionRecord& record) {
    Session session;
    session.processId = record.processId;
    session.sequence = record.sequence;
    session.processCreated = record.processCreated;
    // A name that fills the whole field has no terminator, hence the bound.
    size_t length = 0;
    while (length < kSessionModuleBytes && record.module[length] != '\0') ++length;
    session.module.assign(record.module, length);
    session.version = std::to_string(record.version[0]) + "." + std::to_string(record.version[1]) + "." +
                      std::to_string(record.version[2]) + "." + std::to_string(record.version[3]);
    session.started = record.started;
    return session;
}

}  // namespace

std::string Session::Id() const {
    return Hex(processCreated, 16) + Hex(processId, 8) + Hex(sequence, 8);
}

SessionFileScan ScanSessionFile(std::string_view bytes) {
    SessionFileScan scan;
    std::map<std::string, size_t> index;
    for (const Found& item : FindRecords(bytes, &scan.strayBytes)) {
        if (!item.known) {
            ++scan.otherFormat;
            continue;
        }
        const std::string id = IdOf(item.record);
        // The map holds positions rather than pointers, because push_back may move the sessions.
        // The first record with an id, whatever its mark, supplies the session's fixed fields.
        auto [place, added] = index.emplace(id, scan.sessions.size());
        if (added) scan.sessions.push_back(NewSession(item.record));
        Apply(item.record, &scan.sessions[place->second]);
    }
    return scan;
}

std::string CompactSessionFile(std::string_view bytes, const std::set<std::string>& drop, size_t bound) {
    size_t stray = 0;
    std::vector<Found> kept;
    for (const Found& item : FindRecords(bytes, &stray)) {
        if (!item.known || drop.count(IdOf(item.record)) == 0) kept.push_back(item);
    }
    // Over the bound: other formats' records, then whole sessions from the oldest start.
    std::vector<std::pair<uint64_t, std::string>> byAge;
    for (const Found& item : kept) {
        if (item.known) byAge.emplace_back(item.record.started, IdOf(item.record));
    }
    // Sorting puts equal pairs side by side for unique; a repeated pair would take the same bytes
    // off size twice.
    std::sort(byAge.begin(), byAge.end());
    byAge.erase(std::unique(byAge.begin(), byAge.end()), byAge.end());
    std::set<std::string> old;
    size_t size = kept.size() * kSessionRecordBytes;
    bool dropOther = false;
    if (size > bound) {
        dropOther = true;
        for (const Found& item : kept) size -= item.known ? 0 : kSessionRecordBytes;
    }
    // With room for three records, one of another format and two sessions of two records each:
    // five become four, then the older session goes and two remain.
    for (size_t next = 0; size > bound && next < byAge.size(); ++next) {
        old.insert(byAge[next].second);
        for (const Found& item : kept) {
            if (item.known && IdOf(item.record) == byAge[next].second) size -= kSessionRecordBytes;
        }
    }
    std::string out;
    for (const Found& item : kept) {
        if (item.known ? old.count(IdOf(item.record)) != 0 : dropOther) continue;
        out.append(bytes.substr(item.offset, kSessionRecordBytes));
    }
    return out;
}

std::string SessionFilePathFor(const std::string& logPath) {
    const size_t separator = logPath.find_last_of("\\/");
    // A dot before the last separator belongs to a folder: "a.b/log" becomes "a.b/log.ZKS", but
    // "a/x.log" becomes "a/x.ZKS".
    const size_t dot = logPath.rfind('.');
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator))
        return logPath + ".ZKS";
    return logPath.substr(0, dot) + ".ZKS";
}

}  // namespace zkexhand
