/*
 * Keeps crash reports, the buckets they are grouped in and program sessions in a SQL database,
 * SQLite or PostgreSQL behind one SqlConnection interface. OpenReportStore picks the database by
 * its prefix, and OpenStore migrates the schema before it hands the store out. The store's methods
 * then pass a piece of work to Read or Write, which run it on a connection and keep the error text
 * for LastError. Work of several writes goes through InTransaction, so that a bucket's stored
 * summary, its merges and its reports change together; Recount sets the summaries again at the end
 * of such work. The last error, the writable flag and the health log are shared between threads
 * under errorMutex_.
 */
#include "serve/ReportStore.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <iterator>
#include <map>
#include <set>

#include "serve/AnnotationColumn.h"
#include "serve/PostgresStore.h"
#include "serve/SqliteStore.h"
#include "serve/StoreDatabase.h"
#include "serve/StoreSql.h"
#include "triage/Gzip.h"
#include "triage/HtmlPage.h"

namespace zkexhand {

namespace {

// The filter's annotation was checked where it came in; one without ':' matches nothing here
// ("!%" is the column "%", which no column is).
SqlValues FilterValues(const BucketFilter& filter) {
    std::string annotation;
    if (!AnnotationPattern(filter.annotation, &annotation)) annotation = "!%";
    return {filter.version,           filter.module, filter.since, filter.until,
            LikePattern(filter.text), filter.os,     annotation};
}

// The conditions of the filter's parts that are given (values: FilterValues), after a WHERE.
std::string FilterSql(const SqlValues& values) {
    // The value at index i decides whether condition i is taken, so FilterValues and
    // kFilterConditions must keep one order. Values left empty are still bound: with only the
    // second and sixth given, the text is those two conditions joined by AND, while the list of
    // values stays as long as before. Values after the first kFilterParameters are not looked at,
    // which lets BucketDays append its bucket ids to the same list.
    std::string sql;
    for (int i = 0; i < kFilterParameters; ++i) {
        if (std::get<std::string>(values[static_cast<size_t>(i)]).empty()) continue;
        sql += sql.empty() ? " " : " AND ";
        sql += kFilterConditions[i];
    }
    // With nothing to filter by, a condition that holds for each row keeps the WHERE before it
    // valid.
    return sql.empty() ? " 1 = 1" : sql;
}

// Every row's first column.
SqlRowSink FirstColumn(std::vector<std::string>* values) {
    // The sink keeps the pointer, so the vector has to outlive the statement it is given to.
    return [values](const SqlRow& row) { values->push_back(row.Text(0)); };
}

// Sets the summary of each bucket from its reports. Every row is locked first, in the one order
// every recount takes: a recount's statement then reads its reports as they stand once no other
// transaction can change the row, so that an insert counted there meanwhile, or another
// recount, is not overwritten by a count taken before it (the count a report too few).
bool Recount(SqlConnection& c, const std::set<std::string>& buckets) {
    // The set's ascending order is that one order. Two recounts that share buckets A and B both
    // ask for A first, so neither can hold B while it waits for A. The locks are a loop of their
    // own because no count may be read before the last of them is held.
    for (const std::string& bucket : buckets) {
        if (!c.LockBucket(bucket)) return false;
    }
    for (const std::string& bucket : buckets) {
        if (!c.Run(kRecountBucket, {bucket})) return false;
    }
    return true;
}

// The schema's steps from the version there; false with *newer when that is above this program's.
// The versions written are a log: a database whose reports older rules signed (it began below
// kSignaturesVersion, which it has not recorded since) is *older until it is regrouped.
bool MigrateFrom(SqlConnection& c, bool* newer, int64_t* version, bool* older) {
    // These statements run at each start, whatever version the database has, so they have to bear
    // being repeated. The steps further down run only on a database below them.
    for (const char* sql : kSchemaV1) {
        if (!c.Run(sql)) return false;
    }
    if (!c.Run(kHealthTable)) return false;
    // 0 stands for a database that has no version recorded yet, that is, a new one.
    if (!c.Run(kSelectVersion, {}, [&](const SqlRow& row) { *version = row.Number(0); })) return false;
    if (*version > kSchemaVersion) {
        *newer = true;
        // The false makes InTransaction roll back what was run above, so a newer database is left
        // as it was; *newer lets Migrate tell this from a failed statement.
        return false;
    }
    // Read before the insert at the end adds this program's version to the log. That insert does
    // not hide older signatures: the first version stays low, and the row for kSignaturesVersion
    // is written by SignaturesCurrent only after the regrouping. A start that was cut short before
    // that finds *older true again. A new database, version 0, has no reports to regroup.
    int64_t first = 0, signed_ = 0;
    if (!c.Run(kSelectSignatures, {int64_t{kSignaturesVersion}}, [&](const SqlRow& row) {
            first = row.Number(0);
            signed_ = row.Number(1);
        }))
        return false;
    *older = *version != 0 && first < kSignaturesVersion && signed_ == 0;
    // The second step brings in stored summaries, so the buckets already there are counted once
    // here. A new database passes through too, with no buckets to count.
    if (*version < 2) {
        for (const char* sql : kSchemaV2) {
            if (!c.Run(sql)) return false;
        }
        std::vector<std::string> buckets;
        if (!c.Run(kSelectAllBuckets, {}, FirstColumn(&buckets)) ||
            !Recount(c, std::set<std::string>(buckets.begin(), buckets.end())))
            return false;
    }
    // The later steps are statements only, each run once when the database is below it (the
    // fifth has none: it is the regrouping, RegroupOlderSignatures).
    const struct {
        // A step runs when the database's version is below this number. The entries must stay in
        // ascending order, since they are run as they stand.
        int version;
        const char* const* first;
        size_t count;
    } steps[] = {{3, kSchemaV3, std::size(kSchemaV3)}, {4, kSchemaV4, std::size(kSchemaV4)},
                 {6, kSchemaV6, std::size(kSchemaV6)}, {7, kSchemaV7, std::size(kSchemaV7)},
                 {8, kSchemaV8, std::size(kSchemaV8)}, {9, kSchemaV9, std::size(kSchemaV9)}};
    // *version is not raised in the loop; it stays what the database had at the start. One at
    // version 4 skips the first two entries and runs 6, 7, 8 and 9, while a new one runs all six.
    for (const auto& step : steps) {
        if (*version >= step.version) continue;
        for (size_t i = 0; i < step.count; ++i) {
            if (!c.Run(step.first[i])) return false;
        }
    }
    // One row is written for the whole upgrade, not one a step, and none when the database is
    // current. It shares the transaction with the steps, so the version is not recorded unless
    // they took effect.
    return *version == kSchemaVersion || c.Run(kInsertVersion, {int64_t{kSchemaVersion}});
}

// Every merge there is, by the bucket merged.
bool Aliases(SqlConnection& c, std::map<std::string, std::string>* aliases) {
    // The key is the bucket merged away and the value the bucket it was merged into directly,
    // which may itself be a key.
    return c.Run(kSelectAliases, {}, [&](const SqlRow& row) { (*aliases)[row.Text(0)] = row.Text(1); });
}

// Where a bucket's reports are counted: the end of its chain of merges. Merges never form a
// circle (Merge refuses one), and the walk is bounded by their number besides.
std::string CountedIn(const std::map<std::string, std::string>& aliases, std::string bucket) {
    // With A merged into B and B into C, A goes to B, then C, which has no entry and is returned;
    // a bucket that was never merged returns itself. A chain of n merges needs n moves and one
    // more lookup to see that it ended, hence <= and not <.
    for (size_t steps = 0; steps <= aliases.size(); ++steps) {
        const auto next = aliases.find(bucket);
        if (next == aliases.end()) return bucket;
        bucket = next->second;
    }
    return bucket;
}

// The bucket and every bucket whose chain of merges passes through it.
std::vector<std::string> MergedInto(const std::map<std::string, std::string>& aliases,
                                    const std::string& bucket) {
    // The bucket itself comes first, and Unmerge and Merge rely on its being there. With A into B,
    // B into C and D into C, the answer for B is B and A, and the answer for C is C, A, B and D.
    std::vector<std::string> found = {bucket};
    for (const auto& alias : aliases) {
        const std::string& id = alias.first;
        std::string at = id;
        // Each walk starts at the merged bucket and stops on reaching the one asked for, at the
        // end of the chain or at the bound.
        for (size_t steps = 0; steps <= aliases.size() && at != bucket; ++steps) {
            const auto next = aliases.find(at);
            if (next == aliases.end()) break;
            at = next->second;
        }
        // A bucket that is merged itself appears among the keys, and is not listed a second time.
        if (at == bucket && id != bucket) found.push_back(id);
    }
    return found;
}

// Sets counts_in of each bucket given as the merges say now.
bool SetCountsIn(SqlConnection& c, const std::map<std::string, std::string>& aliases,
                 const std::vector<std::string>& buckets) {
    // An empty counts_in means the bucket counts its own reports. The map has to hold the merges
    // as they will be after the transaction, so callers change it before they call this.
    for (const std::string& bucket : buckets) {
        const std::string in = CountedIn(aliases, bucket);
        if (!c.Run(kSetCountsIn, {bucket, in == bucket ? std::string() : in})) return false;
    }
    return true;
}

// Reads by position, so a select given to it must have these fifteen columns first and in this
// order. Column 10 is the report count at which an ignoring ends and column 13 the reports there
// are now: an ignoring for 5 more reports set at 40 is stored as 45, and at 43 reads as 2 to come.
// The floor of 1 keeps a count that has been reached from reading as 0, which would say no count
// was set.
BucketRow SummaryRow(const SqlRow& row) {
    BucketRow bucket;
    bucket.id = row.Text(0);
    bucket.signature = row.Text(1);
    bucket.cause = row.Text(2);
    bucket.count = row.Number(3);
    bucket.firstLocal = row.Text(4);
    bucket.lastLocal = row.Text(5);
    bucket.firstMainModule = row.Text(6);
    bucket.firstVersion = row.Text(7);
    bucket.triage.state = row.Text(8);
    bucket.triage.version = row.Text(9);
    // Stored as the count that ends it, read as the reports still to come.
    if (row.Number(10) > 0) bucket.triage.ignoreCount = std::max<int64_t>(row.Number(10) - row.Number(13), 1);
    // In seconds as std::time gives them, 0 for no time. Once it has come, the whole triage below
    // is replaced by a default one in this copy only; the database row is not touched here.
    bucket.triage.ignoreUntil = row.Number(11);
    bucket.aliasOf = row.Text(12);
    bucket.exception = row.Text(14);
    // An ignoring until a time reads as over once the time came, before a report ends it.
    if (bucket.triage.state == "ignored" && bucket.triage.ignoreUntil != 0 &&
        bucket.triage.ignoreUntil <= static_cast<int64_t>(std::time(nullptr)))
        bucket.triage = BucketState{};
    return bucket;
}

// Sets each bucket's installations, for a page of buckets.
bool CountInstallations(SqlConnection& c, std::vector<BucketRow>* buckets) {
    // Without buckets there is no list to build and nothing to ask.
    if (buckets->empty()) return true;
    SqlValues ids;
    for (const BucketRow& row : *buckets) ids.push_back(row.id);
    std::map<std::string, int64_t> counts;
    const std::string sql = WithList(kSelectBucketInstallations, 1, ids.size(), kGroupByBucket);
    if (!c.Run(sql.c_str(), ids, [&](const SqlRow& row) { counts[row.Text(0)] = row.Number(1); }))
        return false;
    // A bucket the statement gave no row for gets 0, as the map's operator[] makes the missing
    // entry.
    for (BucketRow& row : *buckets) row.installations = counts[row.id];
    return true;
}

// The distinct values of a column of reports, where the condition holds ($1 its value).
bool Distinct(SqlConnection& c, const char* column, std::vector<std::string>* values, const char* where = "",
              const SqlValues& bound = {}) {
    // The column and the condition become part of the SQL text, so callers pass literals there and
    // give the value through bound.
    return c.Run(SelectDistinct(column, where).c_str(), bound, FirstColumn(values));
}

}  // namespace

std::string VersionKey(const std::string& version) {
    std::string key;
    size_t parts = 0, at = 0;
    // The <= lets an empty version, or one that ends in a dot, yield an empty last part, which is
    // refused. The length test there also comes before std::stoul, which would throw on a part
    // without digits or too long for it.
    while (at <= version.size()) {
        const size_t end = std::min(version.find('.', at), version.size());
        const std::string part = version.substr(at, end - at);
        // A Windows version's parts are 16 bits each.
        if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(part) > 65535 || ++parts > 4)
            return "";
        key += std::string(5 - part.size(), '0') + part + (parts < 4 ? "." : "");
        at = end + 1;
    }
    // Fills up to four parts; for 1.2 the loop above stops at two with a dot at the end, and this
    // adds 00000. and 00000.
    for (; parts < 4; ++parts) key += std::string("00000") + (parts < 3 ? "." : "");
    return key;
}

// The work returns false for a failure of the database, and its writes are then rolled back, as
// they are when COMMIT itself fails. A refusal, such as Merge's for a circle, is no failure: the
// work returns true before it has written anything, and an empty transaction is committed.
bool InTransaction(SqlConnection& c, const std::function<bool()>& work) {
    if (!c.Begin()) return false;
    if (work() && c.Run("COMMIT")) return true;
    c.Rollback();
    return false;
}

// The order is that of the insert's parameters. The first eighteen stand at the same positions at
// which Report reads them back; the nineteenth is the installation here and the signature there.
// The compressed text is wrapped in SqlBytes to be bound as bytes, and textSize is given by the
// caller because it cannot be told from the compressed form.
SqlValues ReportValues(const StoredReport& r, const std::string& compressed, int64_t textSize) {
    return {r.id,           r.bucket, r.received,    r.timeLocal,   r.code,
            r.exception,    r.module, r.address,     r.mainModule,  r.version,
            r.os,           r.cause,  r.frames,      textSize,      SqlBytes{compressed},
            int64_t{r.cut}, r.crash,  r.annotations, r.installation};
}

// Only the report that the row names as the cause counts as the regression, so later reports in a
// bucket that is already regressed do not announce it again. The sink refers to both arguments,
// which have to outlive the statement.
SqlRowSink CountedRow(const StoredReport& report, HeldReport* held) {
    return [&report, held](const SqlRow& row) {
        held->bucket = row.Text(0);
        held->regressed = row.Text(1) == "regressed" && row.Text(2) == report.id;
        held->first = row.Number(3) == 1;
    };
}

// Decides what becomes of a report that met a copy held under its id or its crash key. False means
// the database failed. It opens no transaction itself: a cut copy is removed before the whole one
// is inserted, so the caller needs one around both, or a failed insert would lose the report.
bool SettleHeld(SqlConnection& c, const StoredReport& r, const ReportInsert& insert,
                ReportStore::Insert* result, HeldReport* held) {
    // Cleared first, because an empty id is how the code below knows that no copy is held.
    const auto select = [&] {
        *held = HeldReport{};
        return c.Run(kSelectHeld, {r.id, r.crash}, [&](const SqlRow& row) {
            *held = {row.Text(0), row.Text(1), row.Number(2) != 0};
        });
    };
    *result = ReportStore::Insert::kExisting;
    if (!select()) return false;
    // Sent again, or a cut copy of a crash held: the copy held stays.
    if (!held->id.empty() && (held->id == r.id || r.cut)) return true;
    // Declared outside the branches because added may point to it until the insert below; r itself
    // is const and keeps its key.
    StoredReport placed;
    const StoredReport* added = &r;
    if (held->id.empty()) {
        // The copy it met is gone meanwhile: the report takes the place it left.
    } else if (held->cut) {
        // A whole copy takes the place of the cut one.
        if (!c.Run(kRemoveReport, {held->id}) || !Recount(c, {held->bucket})) return false;
    } else {
        // Two whole reports whose heads say the same (two crashes alike to the millisecond on
        // two machines): both are kept, the later one without the key.
        placed = r;
        placed.crash.clear();
        added = &placed;
    }
    // The insert can succeed and still write no row. Then the copy that won is read again for
    // *held, and *result stays kExisting as set at the top.
    int64_t changed = 0;
    if (!insert(*added, &changed)) return false;
    if (changed == 0) return select();  // another copy took the place first
    *result = ReportStore::Insert::kNew;
    held->id = r.id;
    held->cut = r.cut;
    return true;
}

// Takes the database over but does not look at its schema; OpenStore calls Migrate before anyone
// gets the store.
ReportStore::ReportStore(std::unique_ptr<StoreDatabase> database) : database_(std::move(database)) {}

ReportStore::~ReportStore() = default;

// Returns false so that callers can end with "ok || Failed(error)". A success does not clear the
// text, so LastError means something only after a call that failed.
bool ReportStore::Failed(const std::string& error) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    error_ = error;
    return false;
}

bool ReportStore::Read(const SqlWork& work) {
    std::string error;
    return database_->Read(work, &error) || Failed(error);
}

// NoteWrite and Failed each take errorMutex_, which is not recursive, so they are called one after
// the other and never with the mutex held. Migrate and SignaturesCurrent go to the database
// directly: their errors go to the caller's string, not to LastError or the health log.
bool ReportStore::Write(const SqlWork& work) {
    std::string error;
    const bool ok = database_->Write(work, &error);
    NoteWrite(ok, error);
    return ok || Failed(error);
}

// The log is called with errorMutex_ held, so it must not call back into LastError or a method
// that writes: that would wait for the same mutex forever.
void ReportStore::SetHealthLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    healthLog_ = std::move(log);
}

// Logs changes only. Three failed writes and then a good one give two lines, one at the first
// failure and one at the recovery.
void ReportStore::NoteWrite(bool ok, const std::string& error) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (ok == writable_) return;
    writable_ = ok;
    if (healthLog_)
        healthLog_(ok ? "the database takes writes again" : "the database takes no writes: " + error);
}

std::string ReportStore::LastError() const {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return error_;
}

// The schema lock is taken before the version is read, so that the version the steps are chosen by
// is read under it. When the database is newer, the message replaces whatever error the abandoned
// transaction left.
bool ReportStore::Migrate(std::string* error) {
    bool newer = false, older = false;
    int64_t version = 0;
    if (database_->Write(
            [&](SqlConnection& c) {
                return InTransaction(
                    c, [&] { return c.LockSchema() && MigrateFrom(c, &newer, &version, &older); });
            },
            error)) {
        // Set only once the transaction is committed; OlderSignatures then tells the start whether
        // to regroup.
        olderSignatures_ = older;
        return true;
    }
    if (newer)
        *error = "the database's schema is version " + std::to_string(version) + ", newer than this zke's " +
                 std::to_string(kSchemaVersion);
    return false;
}

// Called after RegroupStore has walked the reports to the end. The row it adds to the version log
// is what MigrateFrom looks for at the next start, and the flag falls only when that row is
// written, so a failure leaves the regrouping due.
bool ReportStore::SignaturesCurrent(std::string* error) {
    if (!olderSignatures_) return true;
    if (!database_->Write(
            [](SqlConnection& c) { return c.Run(kInsertVersion, {int64_t{kSignaturesVersion}}); }, error))
        return false;
    olderSignatures_ = false;
    return true;
}

// Compressed by the caller's thread, so that a writer that takes reports one at a time spends
// its time on the database only.
ReportStore::Insert ReportStore::Add(const StoredReport& report, HeldReport* held) {
    // A caller may pass no held, but whether the report made its bucket regress is needed here all
    // the same, so a local one stands in.
    std::string error;
    HeldReport ignored;
    const Insert result = database_->Add(report, DeflateBytes(report.text), held ? held : &ignored, &error);
    // A report that was there already counts as a good write; only kUnavailable says that the
    // database failed.
    NoteWrite(result != Insert::kUnavailable, error);
    if (result == Insert::kUnavailable) Failed(error);
    // A report sent again is kExisting and does not announce the regression a second time.
    if (result == Insert::kNew && (held ? held : &ignored)->regressed) Regressed(held ? *held : ignored);
    return result;
}

// Goes through the health log, under the same mutex as NoteWrite's lines.
void ReportStore::Regressed(const HeldReport& report) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (healthLog_) healthLog_("bucket " + report.bucket + " regressed: report " + report.id);
}

// Two statements with the same condition and values in one Read: the buckets with their figures,
// then the versions seen in each, which are joined by bucket id afterwards.
bool ReportStore::Buckets(const BucketFilter& filter, std::vector<BucketRow>* buckets) {
    buckets->clear();
    std::map<std::string, std::vector<std::string>> versions;
    const SqlValues values = FilterValues(filter);
    const SqlRowSink bucket = [&](const SqlRow& row) {
        buckets->push_back(SummaryRow(row));
        // Column 15 exists only in this select; SummaryRow stops at 14. LargestBuckets gets the
        // figure from CountInstallations instead.
        buckets->back().installations = row.Number(15);
    };
    const SqlRowSink version = [&](const SqlRow& row) { versions[row.Text(0)].push_back(row.Text(1)); };
    const std::string where = FilterSql(values);
    const std::string bucketsSql = kSelectBucketsHead + where + kSelectBucketsTail;
    const std::string versionsSql = kSelectBucketVersionsHead + where + kSelectBucketVersionsTail;
    if (!Read([&](SqlConnection& c) {
            return c.Run(bucketsSql.c_str(), values, bucket) && c.Run(versionsSql.c_str(), values, version);
        }))
        return false;
    // A bucket without versions gets an empty list from operator[]. The lists are moved out, as
    // the map is not used again.
    for (BucketRow& row : *buckets) row.versions = std::move(versions[row.id]);
    return true;
}

// Gives one page of buckets and totals that do not depend on the page. With a limit of 50, the
// third page has offset 100.
bool ReportStore::LargestBuckets(size_t offset, size_t limit, std::vector<BucketRow>* buckets,
                                 BucketTotals* totals, bool ignored) {
    buckets->clear();
    *totals = BucketTotals{};
    // Taken once, so that the totals and the page judge by the same moment which timed ignorings
    // are over.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const SqlRowSink count = [&](const SqlRow& row) {
        totals->buckets = static_cast<size_t>(row.Number(0));
        totals->reports = row.Number(1);
        totals->ignored = static_cast<size_t>(row.Number(2));
        totals->ignoredReports = row.Number(3);
    };
    const SqlRowSink bucket = [&](const SqlRow& row) { buckets->push_back(SummaryRow(row)); };
    const SqlValues page = {now, static_cast<int64_t>(limit), static_cast<int64_t>(offset),
                            int64_t{ignored ? 1 : 0}};
    return Read([&](SqlConnection& c) {
        return c.Run(kCountBuckets, {now}, count) && c.Run(kSelectLargestBuckets, page, bucket) &&
               CountInstallations(c, buckets);
    });
}

// True with an empty row->id means there is no such bucket; false means the database failed. The
// reports are asked for only when the bucket was found.
bool ReportStore::Bucket(const std::string& id, BucketRow* row, std::vector<BucketReport>* reports) {
    *row = BucketRow{};
    reports->clear();
    const SqlRowSink bucket = [&](const SqlRow& found) { *row = SummaryRow(found); };
    const SqlRowSink report = [&](const SqlRow& found) {
        reports->push_back(
            {found.Text(0), found.Text(1), found.Text(2), found.Number(3) != 0, found.Text(4)});
    };
    if (!Read([&](SqlConnection& c) {
            return c.Run(kSelectBucket, {id}, bucket) &&
                   (row->id.empty() || c.Run(kSelectBucketReports, {id}, report));
        }))
        return false;
    // The count shown is that of the reports listed, not the stored summary, so the two agree.
    row->count = static_cast<int64_t>(reports->size());
    return true;
}

Triage ReportStore::SetState(const std::string& id, const BucketState& state, int64_t now,
                             std::string* reason) {
    // Holds what the work decided. It counts only if the transaction went through; otherwise the
    // answer is kUnavailable, and *reason may be untouched.
    Triage outcome = Triage::kDone;
    const bool ok = Write([&](SqlConnection& c) {
        return InTransaction(c, [&] {
            BucketRow row;
            // SummaryRow turns column 13 into the reports still to come and does not keep it, so
            // it is read here as well.
            int64_t total = 0;  // the bucket's reports now
            if (!c.Run(kSelectBucket, {id}, [&](const SqlRow& found) {
                    row = SummaryRow(found);
                    total = found.Number(13);
                }))
                return false;
            if (row.id.empty()) {
                outcome = Triage::kNoBucket;
                *reason = "no bucket " + id;
                return true;
            }
            if (!row.aliasOf.empty()) {
                outcome = Triage::kRefused;
                *reason = "bucket " + id + " is merged into " + row.aliasOf + ", whose state it has";
                return true;
            }
            // Stored as the total that ends the ignoring: 40 reports now and 5 more to ignore give
            // 45. 0 means no count. SummaryRow does the reverse.
            const int64_t ignoreAt = state.ignoreCount > 0 ? total + state.ignoreCount : 0;
            return c.Run(kSetState, {id, state.state, state.version, VersionKey(state.version), now, ignoreAt,
                                     state.ignoreUntil});
        });
    });
    return ok ? outcome : Triage::kUnavailable;
}

// Records the merge, then brings in line what depends on it. With A merged into B and C into D,
// merging B into C makes D the counting bucket: counts_in of B and A becomes D, B's reports, A's
// among them, go to D, and B and D are counted again. The bucket lock comes before the first read,
// so that the checks still hold when the writes are made.
Triage ReportStore::Merge(const std::string& from, const std::string& into, std::string* reason) {
    Triage outcome = Triage::kDone;
    // Returns true so that a refusal ends the work as a success; the outcome carries the refusal.
    const auto refuse = [&](Triage why, const std::string& text) {
        outcome = why;
        *reason = text;
        return true;
    };
    const bool ok = Write([&](SqlConnection& c) {
        return InTransaction(c, [&] {
            BucketRow source, target;
            if (!c.LockBuckets() ||
                !c.Run(kSelectBucket, {from}, [&](const SqlRow& row) { source = SummaryRow(row); }) ||
                !c.Run(kSelectBucket, {into}, [&](const SqlRow& row) { target = SummaryRow(row); }))
                return false;
            if (source.id.empty()) return refuse(Triage::kNoBucket, "no bucket " + from);
            if (target.id.empty()) return refuse(Triage::kNoBucket, "no bucket " + into);
            if (from == into) return refuse(Triage::kRefused, "a bucket cannot be merged into itself");
            // This also ensures that from is the end of its own chain, so the reports of the
            // buckets merged into it are counted under it and move along with it.
            if (!source.aliasOf.empty())
                return refuse(Triage::kRefused, "bucket " + from + " is merged into " + source.aliasOf +
                                                    " already; undo that first");
            std::map<std::string, std::string> aliases;
            if (!Aliases(c, &aliases)) return false;
            // Collected before the new merge enters the map: these are the buckets whose counting
            // place changes, and the set in which into must not be. With B merged into A, merging
            // A into B finds B here and is refused.
            const std::vector<std::string> moved = MergedInto(aliases, from);
            if (std::find(moved.begin(), moved.end(), into) != moved.end())
                return refuse(Triage::kRefused,
                              "bucket " + into + " is merged into " + from + ": the merge would be a circle");
            // The map is changed ahead of the table so that CountedIn and SetCountsIn already
            // follow the new merge.
            aliases[from] = into;
            const std::string counted = CountedIn(aliases, from);
            return c.Run(kSetAlias, {from, into}) && SetCountsIn(c, aliases, moved) &&
                   c.Run(kMergeReports, {from, counted}) && Recount(c, {from, counted});
        });
    });
    return ok ? outcome : Triage::kUnavailable;
}

// Takes one link out of a chain and gives the bucket back what came through it. With A into B and
// B into C, unmerging B leaves A merged into B: both are counted in B again, and B and C are
// recounted.
Triage ReportStore::Unmerge(const std::string& id, std::string* reason) {
    Triage outcome = Triage::kDone;
    const bool ok = Write([&](SqlConnection& c) {
        return InTransaction(c, [&] {
            BucketRow row;
            if (!c.LockBuckets() ||
                !c.Run(kSelectBucket, {id}, [&](const SqlRow& found) { row = SummaryRow(found); }))
                return false;
            if (row.id.empty()) {
                outcome = Triage::kNoBucket;
                *reason = "no bucket " + id;
                return true;
            }
            if (row.aliasOf.empty()) {
                outcome = Triage::kRefused;
                *reason = "bucket " + id + " is not merged into another";
                return true;
            }
            std::map<std::string, std::string> aliases;
            if (!Aliases(c, &aliases)) return false;
            // Must come before the erase: afterwards the walk from id would end at id itself, and
            // the bucket to take the reports from would be lost.
            const std::string counted = CountedIn(aliases, id);
            aliases.erase(id);
            const std::vector<std::string> back = MergedInto(aliases, id);
            // Parameters 1 and 2 are the bucket and its former counting place and the list of
            // buckets follows, which is why WithList starts at 3 below.
            SqlValues values = {id, counted};
            values.insert(values.end(), back.begin(), back.end());
            return c.Run(kSetAlias, {id, std::string()}) && SetCountsIn(c, aliases, back) &&
                   c.Run(WithList(kUnmergeReports, 3, back.size(), ")").c_str(), values) &&
                   Recount(c, {id, counted});
        });
    });
    return ok ? outcome : Triage::kUnavailable;
}

bool ReportStore::BucketDays(const BucketFilter& filter, const std::vector<std::string>& buckets,
                             std::vector<BucketDay>* days) {
    days->clear();
    if (buckets.empty()) return true;
    // The filter's values take the first kFilterParameters places and the bucket ids follow, so
    // the list in the statement starts at the next number. Both parts have to be built in this
    // order.
    SqlValues values = FilterValues(filter);
    values.insert(values.end(), buckets.begin(), buckets.end());
    const std::string head = kSelectBucketDaysHead + FilterSql(values) + kSelectBucketDaysList;
    const std::string sql = WithList(head.c_str(), kFilterParameters + 1, buckets.size(), kGroupByDay);
    return Read([&](SqlConnection& c) {
        return c.Run(sql.c_str(), values, [&](const SqlRow& row) {
            days->push_back({row.Text(0), row.Text(1), row.Text(2), row.Number(3)});
        });
    });
}

bool ReportStore::Choices(FilterChoices* choices) {
    *choices = FilterChoices{};
    return Read([&](SqlConnection& c) {
        // The versions are asked for once per main module, so that each is offered with the module
        // it belongs to; the modules and systems are plain lists.
        std::vector<std::string> mains;
        if (!Distinct(c, "main_module", &mains)) return false;
        for (const std::string& main : mains) {
            std::vector<std::string> versions;
            if (!Distinct(c, "version", &versions, "r.main_module = $1", {main})) return false;
            for (std::string& version : versions)
                choices->mainVersions.emplace_back(main, std::move(version));
        }
        return Distinct(c, "module", &choices->modules) && Distinct(c, "os", &choices->systems);
    });
}

// AddSessions stores these words, so changing one would leave the rows already stored with the old
// word. The last return also serves a value outside the enum.
const char* SessionOutcomeName(SessionOutcome outcome) {
    switch (outcome) {
        case SessionOutcome::kCrashed:
            return "crashed";
        case SessionOutcome::kAbnormal:
            return "abnormal";
        case SessionOutcome::kEnded:
            break;
    }
    return "ended";
}

// Stores the sessions in one transaction, all or none, and tells how many were new. Sending a list
// again after a failure is fine: rows already there are left out of the count of changes and come
// out as known. On failure both figures are 0.
bool ReportStore::AddSessions(const std::vector<StoredSession>& sessions, int64_t* stored, int64_t* known) {
    *stored = 0;
    *known = 0;
    // Rows a statement: within the bound of parameters an older SQLite takes (999).
    constexpr size_t kRowsAStatement = 999 / kSessionColumns;
    const int64_t received = static_cast<int64_t>(std::time(nullptr));
    int64_t added = 0;
    const bool ok = Write([&](SqlConnection& c) {
        return InTransaction(c, [&] {
            // Set back inside the work, so that the count is right even if the work is run more
            // than once.
            added = 0;
            for (size_t first = 0; first < sessions.size(); first += kRowsAStatement) {
                // Each row binds nine values, so 999 parameters hold 111 rows, and 250 sessions go
                // as 111, 111 and 28.
                const size_t rows = std::min(kRowsAStatement, sessions.size() - first);
                std::string sql = kInsertSessions;
                SqlValues values;
                for (size_t i = 0; i < rows; ++i) {
                    const StoredSession& s = sessions[first + i];
                    // Parameters are numbered through the whole statement: the first row has 1 to
                    // 9, the second 10 to 18. The values below must be as many as kSessionColumns
                    // and in the insert's order, or later rows shift.
                    sql += WithList(i == 0 ? "(" : ", (", static_cast<int>(i * kSessionColumns + 1),
                                    kSessionColumns, ")");
                    values.insert(values.end(),
                                  {s.installation, s.id, s.module, s.version, s.started, s.ended,
                                   std::string(SessionOutcomeName(s.outcome)), int64_t{s.hung}, received});
                }
                sql += kSessionsConflict;
                int64_t changed = 0;
                if (!c.Run(sql.c_str(), values, {}, &changed)) return false;
                added += changed;
            }
            return true;
        });
    });
    if (!ok) return false;
    *stored = added;
    *known = static_cast<int64_t>(sessions.size()) - added;
    return true;
}

bool ReportStore::Versions(int64_t startedFrom, int64_t startedTo, std::vector<VersionRates>* versions) {
    versions->clear();
    if (!Read([&](SqlConnection& c) {
            return c.Run(kSelectVersionRates, {startedFrom, startedTo}, [&](const SqlRow& row) {
                versions->push_back({row.Text(0), row.Text(1), row.Number(2), row.Number(3), row.Number(4),
                                     row.Number(5), row.Number(6), row.Number(7)});
            });
        }))
        return false;
    // Modules ascending and, within one, the newest version first: the arguments of VersionLess
    // are swapped for that.
    std::sort(versions->begin(), versions->end(), [](const VersionRates& a, const VersionRates& b) {
        if (a.module != b.module) return a.module < b.module;
        return VersionLess(b.version, a.version);
    });
    return true;
}

// Inflated after the database is given back: the reading connection is shared.
bool ReportStore::Report(const std::string& id, StoredReport* report, TextState* state) {
    *report = StoredReport{};
    // A report that is not there is no failure: the method returns true with kNoReport and keeps
    // false for the database.
    bool found = false;
    std::string compressed;
    if (!Read([&](SqlConnection& c) {
            return c.Run(kSelectReport, {id}, [&](const SqlRow& row) {
                found = true;
                // The index is the column. The null entries are columns 2 and 15, read as numbers
                // below, and 13, which is not read at all. A column put into the select has to be
                // put in here at the same place.
                std::string* texts[] = {&report->id,
                                        &report->bucket,
                                        nullptr,
                                        &report->timeLocal,
                                        &report->code,
                                        &report->exception,
                                        &report->module,
                                        &report->address,
                                        &report->mainModule,
                                        &report->version,
                                        &report->os,
                                        &report->cause,
                                        &report->frames,
                                        nullptr,
                                        &compressed,
                                        nullptr,
                                        &report->crash,
                                        &report->annotations,
                                        &report->signature};
                for (int i = 0; i < static_cast<int>(std::size(texts)); ++i) {
                    if (texts[i] != nullptr) *texts[i] = row.Text(i);
                }
                report->received = row.Number(2);
                report->cut = row.Number(15) != 0;
            });
        }))
        return false;
    // The empty column is tested before inflating, so a text that was removed is not reported as
    // damaged.
    if (!found)
        *state = TextState::kNoReport;
    else if (compressed.empty())
        *state = TextState::kRemoved;
    else
        *state = InflateBytes(compressed, &report->text) ? TextState::kKept : TextState::kDamaged;
    return true;
}

bool ReportStore::Healthy() {
    // Bytes no compression makes smaller, and new each time: SQLite writes no page whose bytes
    // an update leaves as they were.
    static std::atomic<uint32_t> seed{2463534242u};
    // The atomic addition gives each call a starting value of its own, also when two threads ask
    // at once.
    uint32_t state = seed += 0x9E3779B9u;
    SqlBytes probe;
    probe.bytes.resize(kHealthProbeBytes);
    for (char& byte : probe.bytes) {
        // The shifts by 13, 17 and 5 are a xorshift generator; the low byte of each step goes into
        // the probe. It only has to be hard to compress, not hard to predict.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    // Goes through Write, so a probe can also log that the database stopped or resumed taking
    // writes.
    return Write([&](SqlConnection& c) { return c.Run(kHealth, {std::move(probe)}); });
}

// Regrouper's poll calls this about once a second; 0 is given when there is no row.
bool ReportStore::SymbolGeneration(int64_t* generation) {
    *generation = 0;
    return Read([&](SqlConnection& c) {
        return c.Run(kSelectSymbolGeneration, {}, [&](const SqlRow& row) { *generation = row.Number(0); });
    });
}

// Raises the generation and reads it back in one transaction, so that the number returned is the
// one this call made and not one another server made in between. Regrouper keeps it as already
// seen and does not regroup for its own files twice.
bool ReportStore::NextSymbolGeneration(int64_t* generation) {
    *generation = 0;
    return Write([&](SqlConnection& c) {
        return InTransaction(c, [&] {
            return c.Run(kNextSymbolGeneration) && c.Run(kSelectSymbolGeneration, {}, [&](const SqlRow& row) {
                *generation = row.Number(0);
            });
        });
    });
}

// A single statement needs no transaction around it; *pruned is the number of rows it changed.
bool ReportStore::Prune(int64_t receivedBefore, int64_t* pruned) {
    *pruned = 0;
    return Write([&](SqlConnection& c) { return c.Run(kPrune, {receivedBefore}, {}, pruned); });
}

// Pages go by id, after the last one of the page before, not by an offset. Moving reports to other
// buckets between pages does not change their ids, so the walk in RegroupStore neither skips nor
// repeats any for it.
bool ReportStore::Texts(const std::string& after, size_t limit, std::vector<KeptText>* texts) {
    texts->clear();
    if (!Read([&](SqlConnection& c) {
            return c.Run(kSelectTexts, {after, static_cast<int64_t>(limit)}, [&](const SqlRow& row) {
                texts->push_back({row.Text(0), row.Text(1), row.Text(2)});
            });
        }))
        return false;
    for (KeptText& stored : *texts) {
        std::string text;
        // A damaged text becomes empty but its row stays. RegroupStore ends at the first empty
        // page and goes on from the last id, so a page of damaged texts left out here would end
        // the walk early.
        if (!InflateBytes(stored.text, &text)) text.clear();
        stored.text = std::move(text);
    }
    return true;
}

// Moves a page of reports to the buckets their new signatures name. The old places are read first,
// then each report's bucket is made if need be and the report is moved, and last the buckets
// touched are counted. One transaction holds it all, so no summary is seen that disagrees with its
// reports.
bool ReportStore::Regroup(const std::vector<StoredReport>& reports, int64_t* moved) {
    *moved = 0;
    const bool ok = Write([&](SqlConnection& c) {
        return InTransaction(c, [&] {
            *moved = 0;
            // Where each report is counted, and its signature's bucket before.
            std::map<std::string, std::string> signedIn;
            std::set<std::string> touched;  // the buckets reports leave or join
            if (!reports.empty()) {
                SqlValues ids;
                for (const StoredReport& r : reports) ids.push_back(r.id);
                if (!c.Run(WithList(kSelectPlacesOf, 1, reports.size(), ")").c_str(), ids,
                           [&](const SqlRow& row) {
                               // The bucket a report is counted in now has to be counted again in
                               // case the report leaves it.
                               touched.insert(row.Text(1));
                               // The third column is the bucket of the signature when merges count
                               // the report elsewhere; when empty, the two are the same.
                               signedIn[row.Text(0)] = row.Text(2).empty() ? row.Text(1) : row.Text(2);
                           }))
                    return false;
            }
            for (const StoredReport& r : reports) {
                // A bucket these rules make takes the triage of the one the report was signed
                // in: its state, and the merge that counts it elsewhere. One there keeps its own.
                const auto before = signedIn.find(r.id);
                // Stays empty when the bucket counts its own reports. The regrouped insert comes
                // before the plain one because it carries the triage over, and a bucket already
                // there keeps its own; after the plain one it would come too late.
                std::string counted;
                if ((before != signedIn.end() &&
                     !c.Run(kInsertRegroupedBucket, {r.bucket, r.signature, r.cause, before->second})) ||
                    !c.Run(kInsertBucket, {r.bucket, r.signature, r.cause}) ||
                    !c.Run(kTitleBucket, {r.bucket, r.cause}) ||
                    !c.Run(kCountsIn, {r.bucket}, [&](const SqlRow& row) { counted = row.Text(0); }))
                    return false;
                // For bucket A merged into B, the report is counted in B with origin A; for an
                // unmerged A it is counted in A with an empty origin. Keeping the origin tells
                // later which bucket the signature names.
                const std::string origin = counted.empty() ? std::string() : r.bucket;
                if (counted.empty()) counted = r.bucket;
                int64_t changed = 0;
                if (!c.Run(kMoveReport, {r.id, counted, r.cause, r.frames, origin}, {}, &changed))
                    return false;
                // A report deleted since the page was read changes no row and is not counted as
                // moved.
                if (changed == 1) {
                    ++*moved;
                    touched.insert(counted);
                }
            }
            // Comes after the last move, so each bucket is counted once however many reports left
            // or joined it.
            return Recount(c, touched);
        });
    });
    // A transaction that failed moved nothing, though the work may have counted some before it
    // did; RegroupStore adds this figure to its total.
    if (!ok) *moved = 0;
    return ok;
}

// Gives the store out only when its schema is current. On failure the store is destroyed, the
// database with it, and *error says why.
std::unique_ptr<ReportStore> OpenStore(std::unique_ptr<StoreDatabase> database, std::string* error) {
    auto store = std::make_unique<ReportStore>(std::move(database));
    if (!store->Migrate(error)) return nullptr;
    return store;
}

std::unique_ptr<ReportStore> OpenReportStore(const std::string& db, std::string* error) {
    // rfind with position 0 matches only at the start. The 7 characters of the prefix are cut off,
    // so sqlite:reports.db opens reports.db, while a PostgreSQL address is passed on whole.
    if (db.rfind("sqlite:", 0) == 0) return OpenSqliteStore(db.substr(7), error);
    if (db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0)
        return OpenPostgresStore(db, error);
    *error = db + ": not a database this zke knows (sqlite:PATH or postgresql://...)";
    return nullptr;
}

}  // namespace zkexhand
