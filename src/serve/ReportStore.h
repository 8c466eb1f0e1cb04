#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zkexhand {

// Where the collector keeps reports: one store over SQLite or PostgreSQL (StoreDatabase.h), one
// schema for both (created and migrated by the store when it opens). A report is kept whole
// or not at all, under its id; keeping one whose id is there already changes nothing.

// A report as the store keeps it: the fields the desk tool reads, in columns of their own,
// and the text, which the store compresses.
struct StoredReport {
    std::string id;         // SHA-256 of the text kept, hex
    std::string bucket;     // the signature's id
    std::string signature;  // as text, for the bucket's row
    std::string cause;      // the cause that leads the signature, else the first cause line
    int64_t received = 0;   // the server's clock, Unix seconds
    std::string timeLocal;  // ISO 8601, the report's local time
    std::string code, exception, module, address;  // of the summary
    std::string mainModule, version, os;
    std::string frames;       // the signature's frames, one a line: what ?q= searches besides the cause
    std::string annotations;  // the application's annotations (AnnotationColumn.h)
    std::string text;         // the text kept
    bool cut = false;         // the report's writer did not finish it (Report::cutShort)
    // The crash's key, the same in its cut and whole copies (a hash of the report's head);
    // empty when the head was cut. The store keeps one report a crash.
    std::string crash;
    std::string installation;  // the sender's installation id; empty when it gave none
};

struct BucketFilter {
    std::string version, module;  // exact (module: letter case folded); empty: any
    std::string since, until;     // ISO 8601 prefixes of the report's local time, both inclusive
    std::string text;             // in the cause or the frames; empty: any
    std::string os;               // exact; empty: any
    std::string annotation;       // "KEY:VALUE", exact; empty: any
};

// What a bucket's triage says of it. A bucket ignored until a time that has passed reads as open.
struct BucketState {
    std::string state = "open";  // open, resolved, ignored, regressed
    std::string version;         // resolved in it; empty: resolved as of the time it was set
    int64_t ignoreCount = 0;     // ignored until the bucket holds this many reports; 0: no bound
    int64_t ignoreUntil = 0;     // ignored until this time (Unix seconds); 0: no bound
};

struct BucketRow {
    std::string id, signature, cause;
    BucketState triage;
    std::string aliasOf;    // the bucket it was merged into, which counts its reports; empty: none
    std::string exception;  // of its first report (of those under a filter: one of them)
    int64_t count = 0;
    std::string firstLocal, lastLocal;
    std::vector<std::string> versions;  // sorted
    // The main module and its version of the bucket's first report (by local time).
    std::string firstMainModule, firstVersion;
    int64_t installations = 0;  // distinct installations its reports came from
};

// The buckets that hold a report and the reports they hold.
struct BucketTotals {
    size_t buckets = 0;
    int64_t reports = 0;
    size_t ignored = 0;  // of the buckets, those ignored
    int64_t ignoredReports = 0;
};

// How a change of triage went: kRefused and kNoBucket come with a reason for the one who asked.
enum class Triage { kDone, kNoBucket, kRefused, kUnavailable };

// A version as four numbers compared as text ("1.10" after "1.9"), "" for what is not one to
// four dotted numbers.
std::string VersionKey(const std::string& version);

struct BucketReport {
    std::string id, timeLocal, version;
    bool cut = false;
    std::string annotations;  // AnnotationColumn.h
};

// The copy of a crash the store holds once a report of it was added: that report, or the one
// that was there.
struct HeldReport {
    std::string id, bucket;
    bool cut = false;
    bool regressed = false;  // the report made its resolved bucket regressed
    bool first = false;      // the report is its bucket's first (a new bucket, or one emptied before)
};

// A bucket's reports of one day (YYYY-MM-DD) and version.
struct BucketDay {
    std::string bucket, day, version;
    int64_t count = 0;
};

// The values the reports hold that a filter can name.
struct FilterChoices {
    std::vector<std::pair<std::string, std::string>> mainVersions;  // main module, version
    std::vector<std::string> modules, systems;                      // faulting module, OS
};

// What the store holds of a report's text.
enum class TextState { kNoReport, kKept, kRemoved, kDamaged };

// A report's text as regrouping reads it; text is empty when what is stored does not inflate.
struct KeptText {
    std::string id, bucket, text;
};

// How a run of the application ended. A hang is a flag beside it (StoredSession::hung).
enum class SessionOutcome { kEnded, kCrashed, kAbnormal };
// "ended", "crashed", "abnormal": the names the sender sends and the store keeps.
const char* SessionOutcomeName(SessionOutcome outcome);

// A finished run of the application, kept once by (installation, id).
struct StoredSession {
    std::string installation, id;    // 32 hex digits; the sender's own key of the run
    std::string module, version;     // the main module's file name and version
    int64_t started = 0, ended = 0;  // Unix seconds; ended 0 where the run never said
    SessionOutcome outcome = SessionOutcome::kEnded;
    bool hung = false;
};

// The sessions of one main module's version.
struct VersionRates {
    std::string module, version;
    int64_t sessions = 0, crashed = 0, abnormal = 0, hung = 0;
    int64_t installations = 0;
    int64_t failingInstallations = 0;  // with a crashed or abnormal session of the version
};

// The kinds of an alert's event.
constexpr char kAlertNew[] = "new", kAlertRegressed[] = "regressed", kAlertSpike[] = "spike";

// An alert's event as a webhook's sender takes it from the queue.
struct AlertEvent {
    std::string kind, bucket;
    int64_t period = 0, created = 0;
    int64_t tries = 0;   // the sends to this webhook that failed
    int64_t detail = 0;  // a spike's reports in its hour
};

class SqlConnection;
class StoreDatabase;

class ReportStore {
  public:
    enum class Insert { kNew, kExisting, kUnavailable };

    explicit ReportStore(std::unique_ptr<StoreDatabase> database);
    ~ReportStore();

    // Every call but Add is false when the database does not answer, with LastError().
    // A crash is kept once: a report whose id is there already, or a cut one whose crash
    // (StoredReport::crash) is, is kExisting; a whole one whose crash is there cut takes that
    // copy's place (kNew), counted in its bucket and no longer in the other's; a whole one whose
    // crash is there whole, with another id, is kept too (kNew), without the key. *held, when
    // given: the copy kept.
    Insert Add(const StoredReport& report, HeldReport* held = nullptr);
    // Largest first, then by first seen.
    bool Buckets(const BucketFilter& filter, std::vector<BucketRow>* buckets);
    // At most limit of every bucket not ignored (only the ignored ones with ignored), from the one
    // at offset, in the order of Buckets, from each bucket's summary (no versions); *totals of
    // all of them.
    bool LargestBuckets(size_t offset, size_t limit, std::vector<BucketRow>* buckets, BucketTotals* totals,
                        bool ignored = false);
    // The bucket's reports, oldest first; *row empty (id "") when there is no such bucket.
    bool Bucket(const std::string& id, BucketRow* row, std::vector<BucketReport>* reports);
    // The reports of the buckets a day and version, under the filter.
    bool BucketDays(const BucketFilter& filter, const std::vector<std::string>& buckets,
                    std::vector<BucketDay>* days);
    bool Choices(FilterChoices* choices);
    // Triage, each change in one transaction. A bucket merged into another has no state of its
    // own (kRefused). now: the server's clock, Unix seconds; an ignoring by count is given as
    // the reports still to come (state.ignoreCount), which opens it with the last of them.
    Triage SetState(const std::string& id, const BucketState& state, int64_t now, std::string* reason);
    // from becomes an alias of into: its reports, and every later report of it, count in into
    // (or where into is counted). Refused into itself, into a bucket that leads back to it, and
    // for a bucket merged already.
    Triage Merge(const std::string& from, const std::string& into, std::string* reason);
    // Undoes the merge of id: its reports, and those of the buckets merged into it, count in it again.
    Triage Unmerge(const std::string& id, std::string* reason);
    // Keeps the sessions not there yet, all in one transaction: *stored the new ones, *known
    // those there already (by installation and id; a session sent again with other fields keeps
    // the one there). Nothing is kept when it fails.
    bool AddSessions(const std::vector<StoredSession>& sessions, int64_t* stored, int64_t* known);
    // The sessions started from startedFrom to startedTo (Unix seconds, both inclusive) by main
    // module and version, in the order of the module's name, then the newest version first.
    bool Versions(int64_t startedFrom, int64_t startedTo, std::vector<VersionRates>* versions);
    // The report's fields and, when *state is kKept, its text.
    bool Report(const std::string& id, StoredReport* report, TextState* state);
    // True when a write succeeds now (a write that changes nothing), within the store's bound.
    bool Healthy();
    // Called with one line when writes begin to fail (a hung or lost database, a full disk) and
    // one when they succeed again, whichever call saw it.
    void SetHealthLog(std::function<void(const std::string&)> log);
    // Removes the text of reports received before the time; their rows and counts stay.
    bool Prune(int64_t receivedBefore, int64_t* pruned);
    // At most limit reports that still have their text, by id after the one given ("": from
    // the first), so a walk over every report reads it in pages.
    bool Texts(const std::string& after, size_t limit, std::vector<KeptText>* texts);
    // Moves each report (by id) to its bucket, signature, cause and frames, the bucket's row
    // made when it is new, and sets the summary of every bucket reports left or joined: one
    // transaction, and the one way a stored report changes its bucket. A report whose text
    // retention removed stays where it is; moving a report where it is changes nothing.
    // *moved: the reports that moved; nothing changed when it fails.
    bool Regroup(const std::vector<StoredReport>& reports, int64_t* moved);
    // How many times a server on the database filed a new symbol file; the next of them, when a
    // server files one. Every server polls it, to take the new files and regroup by them.
    bool SymbolGeneration(int64_t* generation);
    bool NextSymbolGeneration(int64_t* generation);
    std::string LastError() const;

    // The alerts' queue (AlertQueue.cpp). Events are put in it by the transaction that causes
    // them (EnqueueEvent); Enqueue is one of its own.
    bool Enqueue(const char* kind, const std::string& bucket, int64_t period, int64_t created,
                 int64_t detail = 0);
    // A webhook here is its key (Webhook::key). It is sent the events from now on, unless it
    // was known before.
    bool RegisterWebhook(const std::string& webhook, int64_t now);
    // Gives the webhook the events it has no send of yet, gives up (*givenUp) its sends created
    // before giveUpBefore, and takes at most limit of those due by now, first due first. Each
    // taken is due again at leaseUntil, so that no other server's sender takes it meanwhile.
    bool ClaimAlerts(const std::string& webhook, int64_t now, int64_t giveUpBefore, int64_t leaseUntil,
                     size_t limit, std::vector<AlertEvent>* events, int64_t* givenUp);
    // The send is done, or (sent false) due again at due, with one more try.
    bool FinishAlert(const std::string& webhook, const AlertEvent& event, bool sent, int64_t due);
    // What an alert tells of a bucket: its summary and versions; id "" when there is none.
    bool AlertBucket(const std::string& id, BucketRow* row);
    // A spike event, once a UTC day, for each bucket with minimum reports at least in the hour
    // before now and more than factor times its hourly rate over the week before that hour; a
    // bucket with no report in that week is not spiking (its first reports are its new event).
    // *found: the buckets found spiking, told today already or not.
    bool DetectSpikes(int64_t now, unsigned factor, int64_t minimum, int64_t* found);

    // Creates the schema or checks the one there; false with *error, also when it is newer than
    // this program's.
    bool Migrate(std::string* error);
    // The database's reports were signed by an older version's rules: they are to be regrouped
    // (RegroupOlderSignatures), after which SignaturesCurrent records that they are not.
    bool OlderSignatures() const { return olderSignatures_; }
    bool SignaturesCurrent(std::string* error);

  private:
    bool Read(const std::function<bool(SqlConnection&)>& work);
    bool Write(const std::function<bool(SqlConnection&)>& work);
    bool Failed(const std::string& error);
    void NoteWrite(bool ok, const std::string& error);
    // A report made its bucket regressed: the one place that hears of it.
    void Regressed(const HeldReport& report);

    std::unique_ptr<StoreDatabase> database_;
    bool olderSignatures_ = false;
    mutable std::mutex errorMutex_;
    std::string error_;
    bool writable_ = true;
    std::function<void(const std::string&)> healthLog_;
};

// "sqlite:PATH" or "postgresql://..." (also "postgres://"). Null with *error when the
// database cannot be opened or its schema is of a newer version than this program's.
std::unique_ptr<ReportStore> OpenReportStore(const std::string& db, std::string* error);

}  // namespace zkexhand
