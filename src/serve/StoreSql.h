#pragma once

#include <string>

namespace zkexhand {

// The one schema and the queries both stores run. Parameters are written $1, $2, ... which
// PostgreSQL takes as they are and SQLite as named parameters bound by position.

constexpr int kSchemaVersion = 9;
// The fifth version has no statement: it is every stored report signed by the rules that keep a
// bucket across builds (a line as its distance from its function's first, the runtime's throw
// helpers skipped, never an empty signature). zke serve regroups a database below it once
// (RegroupOlderSignatures) and writes the version when that is done; a new database starts at it.
constexpr int kSignaturesVersion = 5;

// Each statement of the first version, run in order in one transaction.
constexpr const char* kSchemaV1[] = {
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS buckets (id TEXT PRIMARY KEY, signature TEXT NOT NULL, cause TEXT NOT NULL)",
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one statement over four lines
    "CREATE TABLE IF NOT EXISTS reports (id TEXT PRIMARY KEY, bucket TEXT NOT NULL, received BIGINT NOT NULL,"
    " time_local TEXT NOT NULL, code TEXT NOT NULL, exception TEXT NOT NULL, module TEXT NOT NULL,"
    " address TEXT NOT NULL, main_module TEXT NOT NULL, version TEXT NOT NULL, os TEXT NOT NULL,"
    " cause TEXT NOT NULL, frames TEXT NOT NULL, size BIGINT NOT NULL, body BYTEA)",
    "CREATE INDEX IF NOT EXISTS reports_version ON reports (version)",
    "CREATE INDEX IF NOT EXISTS reports_module ON reports (module)",
    "CREATE INDEX IF NOT EXISTS reports_received ON reports (received)",
};

// The second version: each bucket's summary (its count, first and last report, and the main
// module and version of its first), kept by every change of a report's bucket, so that the
// dashboard's first page reads a row a bucket instead of every report. Run once, when the
// database's version is below 2; then kRecountBucket computes the summary of every bucket there.
constexpr const char* kSchemaV2[] = {
    "ALTER TABLE buckets ADD COLUMN count BIGINT NOT NULL DEFAULT 0",
    "ALTER TABLE buckets ADD COLUMN first_received BIGINT NOT NULL DEFAULT 0",
    "ALTER TABLE buckets ADD COLUMN first_local TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE buckets ADD COLUMN last_local TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE buckets ADD COLUMN first_main_module TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE buckets ADD COLUMN first_version TEXT NOT NULL DEFAULT ''",
    "CREATE INDEX IF NOT EXISTS reports_bucket_time ON reports (bucket, time_local)",
    // With the one above, kRecountBucket reads every part of a bucket's summary from an index,
    // none from the reports' rows (a bucket of 25,000 reports: 1 ms, not 58).
    "CREATE INDEX IF NOT EXISTS reports_bucket_received ON reports (bucket, received)",
    "CREATE INDEX IF NOT EXISTS reports_main_version ON reports (main_module, version)",
    "CREATE INDEX IF NOT EXISTS reports_os ON reports (os)",
    "DROP INDEX IF EXISTS reports_bucket",
};

// The third version: whether a report's writer left it unfinished, and the key of the crash it
// tells of (StoredReport::crash), unique among the reports that have one, so that a crash is
// kept once whether its copies come cut or whole. Reports stored before keep an empty key.
constexpr const char* kSchemaV3[] = {
    "ALTER TABLE reports ADD COLUMN cut INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE reports ADD COLUMN crash_key TEXT NOT NULL DEFAULT ''",
    "CREATE UNIQUE INDEX IF NOT EXISTS reports_crash ON reports (crash_key) WHERE crash_key <> ''",
};

// The fourth version: the annotations the application gave each report (AnnotationColumn.h),
// for the annotation filter and a bucket's spread of values. Reports kept before have none.
constexpr const char* kSchemaV4[] = {
    "ALTER TABLE reports ADD COLUMN annotations TEXT NOT NULL DEFAULT ''",
};

// The sixth version: the installation a report came from, and the sessions (runs of the
// application) senders tell of, for the crash-free rates of each version. Reports kept before
// have no installation. The sessions' index covers every column the rates read, so that they
// come from it and none from the rows.
constexpr const char* kSchemaV6[] = {
    "ALTER TABLE reports ADD COLUMN installation TEXT NOT NULL DEFAULT ''",
    "CREATE INDEX IF NOT EXISTS reports_bucket_installation ON reports (bucket, installation)",
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one statement over three lines
    "CREATE TABLE IF NOT EXISTS sessions (installation TEXT NOT NULL, id TEXT NOT NULL, module TEXT NOT NULL,"
    " version TEXT NOT NULL, started BIGINT NOT NULL, ended BIGINT NOT NULL, outcome TEXT NOT NULL,"
    " hung INTEGER NOT NULL, received BIGINT NOT NULL, PRIMARY KEY (installation, id))",
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one statement over two lines
    ("CREATE INDEX IF NOT EXISTS sessions_started ON sessions"
     " (started, module, version, outcome, hung, installation)"),
};

// The seventh version: triage. A bucket's state (open, resolved, ignored, regressed) with what
// bounds it: the version it was resolved in (as given, and as VersionKey for comparison), when
// the state was set, the count (ignore_count) or time (ignore_until, Unix seconds) at which an
// ignored bucket opens again, and the report that last changed it. A bucket merged by hand into
// another names it in alias_of, and counts_in holds the end of that chain, where its reports go
// ("" for a bucket that counts its own). A report counted in another bucket than its signature's
// keeps that bucket in origin ("" when the two are the same), so that a merge can be undone.
constexpr const char* kSchemaV7[] = {
    "ALTER TABLE buckets ADD COLUMN state TEXT NOT NULL DEFAULT 'open'",
    "ALTER TABLE buckets ADD COLUMN resolved_in TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE buckets ADD COLUMN resolved_key TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE buckets ADD COLUMN state_since BIGINT NOT NULL DEFAULT 0",
    "ALTER TABLE buckets ADD COLUMN ignore_count BIGINT NOT NULL DEFAULT 0",
    "ALTER TABLE buckets ADD COLUMN ignore_until BIGINT NOT NULL DEFAULT 0",
    "ALTER TABLE buckets ADD COLUMN state_report TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE buckets ADD COLUMN alias_of TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE buckets ADD COLUMN counts_in TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE reports ADD COLUMN origin TEXT NOT NULL DEFAULT ''",
};

// The eighth version: the alerts' queue. An event (a bucket new, regressed or spiking) is a row
// of alert_events, made in the transaction that causes it; its key (kind, bucket, period) keeps
// it once however many servers see it (period: 0 for new, the day for a spike, the time of the
// report for a regression). Each server hands the events to its webhooks as rows of
// alert_sends, one an event and webhook (named by the SHA-256 of its URL, which may hold a
// secret), from the time the webhook was first known
// (alert_hooks), so that a webhook added later is not sent the past. A send is pending (state
// 0), sent (1) or given up (2); due is when it is tried next.
constexpr const char* kSchemaV8[] = {
    "CREATE TABLE IF NOT EXISTS alert_events (kind TEXT NOT NULL, bucket TEXT NOT NULL,"
    " period BIGINT NOT NULL, created BIGINT NOT NULL, detail BIGINT NOT NULL,"
    " PRIMARY KEY (kind, bucket, period))",
    "CREATE INDEX IF NOT EXISTS alert_events_created ON alert_events (created)",
    "CREATE TABLE IF NOT EXISTS alert_hooks (webhook TEXT PRIMARY KEY, since BIGINT NOT NULL)",
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one statement over three lines
    "CREATE TABLE IF NOT EXISTS alert_sends (kind TEXT NOT NULL, bucket TEXT NOT NULL,"
    " period BIGINT NOT NULL, webhook TEXT NOT NULL, created BIGINT NOT NULL, due BIGINT NOT NULL,"
    " tries BIGINT NOT NULL, state INTEGER NOT NULL, PRIMARY KEY (kind, bucket, period, webhook))",
    "CREATE INDEX IF NOT EXISTS alert_sends_due ON alert_sends (webhook, state, due)",
};

// The ninth version: how many times a server has filed a new symbol file, which every server on
// the database polls, so that each refreshes its symbols and regroups by them within seconds of
// an upload to any one of them. Each statement may run again: a database whose reports older
// rules signed records this version only once they are regrouped.
constexpr const char* kSchemaV9[] = {
    "CREATE TABLE IF NOT EXISTS symbol_generation (id INTEGER PRIMARY KEY, generation BIGINT NOT NULL)",
    "INSERT INTO symbol_generation (id, generation) VALUES (1, 0) ON CONFLICT (id) DO NOTHING",
    // No query reads reports by their local time but within a bucket (reports_bucket_time): an
    // index intake kept for nothing.
    "DROP INDEX IF EXISTS reports_time",
};
constexpr const char kSelectSymbolGeneration[] = "SELECT generation FROM symbol_generation WHERE id = 1";
constexpr const char kNextSymbolGeneration[] =
    "UPDATE symbol_generation SET generation = generation + 1 WHERE id = 1";

constexpr const char kSelectVersion[] = "SELECT MAX(version) FROM schema_version";
// The first version the database recorded, and whether it recorded $1 (kSignaturesVersion).
constexpr const char kSelectSignatures[] =
    "SELECT MIN(version), COUNT(CASE WHEN version = $1 THEN 1 END) FROM schema_version";
constexpr const char kInsertVersion[] = "INSERT INTO schema_version (version) VALUES ($1)";

constexpr const char kInsertBucket[] =
    "INSERT INTO buckets (id, signature, cause) VALUES ($1, $2, $3) ON CONFLICT (id) DO NOTHING";
// A report whose id or crash is there already takes no row (ReportStore.cpp settles which stays).
// A report goes to the bucket its signature's bucket ($2) counts in, a merge's target.
#define ZKE_COUNTED_IN(bucket) \
    "COALESCE((SELECT NULLIF(c.counts_in, '') FROM buckets c WHERE c.id = " bucket "), " bucket ")"
#define ZKE_INSERT_REPORT                                                                                    \
    "INSERT INTO reports (id, bucket, received, time_local, code, exception, module, address, main_module,"  \
    " version, os, cause, frames, size, body, cut, crash_key, annotations, origin, installation) SELECT "    \
    "$1, t.id,"                                                                                              \
    " $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, CASE WHEN t.id = $2 THEN '' " \
    "ELSE"                                                                                                   \
    " $2 END, $19 FROM (SELECT " ZKE_COUNTED_IN("$2") " AS id) t WHERE true ON CONFLICT DO NOTHING"
constexpr const char kInsertReport[] = ZKE_INSERT_REPORT;

// The summary of one bucket from its reports: $1 the bucket. The one statement that sets a
// bucket's summary after anything but the insert of one report (a migration, reports moved
// between buckets).
constexpr const char kRecountBucket[] =
    "UPDATE buckets SET count = (SELECT COUNT(*) FROM reports r WHERE r.bucket = buckets.id),"
    " first_received = COALESCE((SELECT MIN(r.received) FROM reports r WHERE r.bucket = buckets.id), 0),"
    " first_local = COALESCE((SELECT MIN(r.time_local) FROM reports r WHERE r.bucket = buckets.id), ''),"
    " last_local = COALESCE((SELECT MAX(r.time_local) FROM reports r WHERE r.bucket = buckets.id), ''),"
    " first_main_module = COALESCE((SELECT r.main_module FROM reports r WHERE r.bucket = buckets.id"
    " ORDER BY r.time_local, r.id LIMIT 1), ''),"
    " first_version = COALESCE((SELECT r.version FROM reports r WHERE r.bucket = buckets.id"
    " ORDER BY r.time_local, r.id LIMIT 1), '')"
    " WHERE id = $1";
constexpr const char kSelectAllBuckets[] = "SELECT id FROM buckets";
// A new report counted in its bucket's summary, the bucket's row made when the report is its
// first. Every right-hand side reads the row as it was; "excluded" holds the new report's values.
#define ZKE_INSERT_BUCKET                                                                             \
    "INSERT INTO buckets AS b (id, signature, cause, count, first_received, first_local, last_local," \
    " first_main_module, first_version)"
// What a new report does to its bucket's state (key: the VersionKey of the report's version,
// report: its id): a bucket resolved in a version below the report's, or resolved without one
// before the report came, regressed; an ignored one whose bound the report reaches, open.
// state_report names the report that changed it, which RETURNING gives back.
#define ZKE_REGRESSES(key)                                     \
    "b.state = 'resolved' AND ((b.resolved_key <> '' AND " key \
    " > b.resolved_key)"                                       \
    " OR (b.resolved_key = '' AND excluded.first_received >= b.state_since))"
#define ZKE_IGNORE_ENDS                                                                  \
    "b.state = 'ignored' AND ((b.ignore_count > 0 AND b.count + 1 >= b.ignore_count) OR" \
    " (b.ignore_until > 0 AND excluded.first_received >= b.ignore_until))"
#define ZKE_CHANGES_STATE(key) "(" ZKE_REGRESSES(key) ") OR (" ZKE_IGNORE_ENDS ")"
#define ZKE_STATE_AFTER(key, report) \
    " state = CASE WHEN " ZKE_REGRESSES(key) " THEN 'regressed'"                                 \
    " WHEN " ZKE_IGNORE_ENDS " THEN 'open' ELSE b.state END,"                                    \
    " state_since = CASE WHEN " ZKE_CHANGES_STATE(key) " THEN excluded.first_received"           \
    " ELSE b.state_since END, state_report = CASE WHEN " ZKE_CHANGES_STATE(key) " THEN " report \
    " ELSE b.state_report END RETURNING id, state, state_report, count"
#define ZKE_COUNT_IN_BUCKET(key, report)                                                    \
    " ON CONFLICT (id) DO UPDATE SET count = b.count + 1,"                                  \
    " first_received = CASE WHEN b.count = 0 OR excluded.first_received < b.first_received" \
    " THEN excluded.first_received ELSE b.first_received END,"                              \
    " first_main_module = CASE WHEN b.count = 0 OR excluded.first_local < b.first_local"    \
    " THEN excluded.first_main_module ELSE b.first_main_module END,"                        \
    " first_version = CASE WHEN b.count = 0 OR excluded.first_local < b.first_local"        \
    " THEN excluded.first_version ELSE b.first_version END,"                                \
    " first_local = CASE WHEN b.count = 0 OR excluded.first_local < b.first_local"          \
    " THEN excluded.first_local ELSE b.first_local END,"                                    \
    " last_local = CASE WHEN b.count = 0 OR excluded.last_local > b.last_local"             \
    " THEN excluded.last_local ELSE b.last_local END," ZKE_STATE_AFTER(key, report)
// Run once the report's insert took a row: $1 its signature's bucket, $2 signature, $3 cause,
// $4 received, $5 time_local, $6 main module, $7 version, $8 the version's key, $9 the report.
// Its one row: the bucket it is counted in, its state after it, the report that last changed
// that, and its count.
constexpr const char kCountReport[] = ZKE_INSERT_BUCKET
    " VALUES (" ZKE_COUNTED_IN("$1") ", $2, $3, 1, $4, $5, $5, $6, $7)" ZKE_COUNT_IN_BUCKET("$8", "$9");
// The report's insert and its count as one statement, one round trip whose own transaction
// keeps both or neither: the report's values $1..$19 as in kInsertReport (its cause is the
// bucket's), the signature $20, the version's key $21. It changes one row when the report is
// new, none when it was there; the row as kCountReport's. A bucket's first report also makes its
// "new" event and a report that regresses its bucket the "regressed" one (both as EnqueueEvent,
// which the SQLite writer runs after kCountReport by the row it gives), in the same transaction;
// a bucket a regrouping emptied and a report fills again is not new: the event's key holds.
constexpr const char kInsertAndCountReport[] =
    "WITH report AS (" ZKE_INSERT_REPORT " RETURNING bucket), counted AS (" ZKE_INSERT_BUCKET
    " SELECT report.bucket, $20, $12, 1, $3, $4, $4, $9, $10 FROM report" ZKE_COUNT_IN_BUCKET("$21", "$1")
    "), told AS (INSERT INTO alert_events (kind, bucket, period, created, detail)"
    " SELECT 'new', id, 0, $3, 0 FROM counted WHERE count = 1 ON CONFLICT DO NOTHING),"
    " regressed AS (INSERT INTO alert_events (kind, bucket, period, created, detail)"
    " SELECT 'regressed', id, $3, $3, 0 FROM counted WHERE state = 'regressed' AND state_report = $1"
    " ON CONFLICT DO NOTHING) SELECT id, state, state_report, count FROM counted";
#undef ZKE_INSERT_REPORT
#undef ZKE_INSERT_BUCKET
#undef ZKE_COUNT_IN_BUCKET
#undef ZKE_REGRESSES
#undef ZKE_CHANGES_STATE
#undef ZKE_STATE_AFTER
#undef ZKE_IGNORE_ENDS
#undef ZKE_COUNTED_IN

// The filter every bucket query shares, a condition for each of its parts in the order of their
// values: $1 version, $2 module, $3 since, $4 until, $5 LIKE text, $6 OS, $7 LIKE pattern of an
// annotation. A query holds the conditions of the parts given only (FilterSql), each written
// plainly, so that the planner sees the index that serves it (a "$1 = '' OR" before it hides
// the index from both databases); every value is bound all the same.
constexpr const char* kFilterConditions[] = {
    "r.version = $1",
    "LOWER(r.module) = LOWER($2)",
    "SUBSTR(r.time_local, 1, LENGTH($3)) >= $3",
    "SUBSTR(r.time_local, 1, LENGTH($4)) <= $4",
    "(r.cause LIKE $5 ESCAPE '!' OR r.frames LIKE $5 ESCAPE '!')",
    "r.os = $6",
    "r.annotations LIKE $7 ESCAPE '!'",
};
constexpr int kFilterParameters = 7;

// Every bucket query's triage columns after its summary's, then the exception of its first
// report (its name, else its code), read by one function (SummaryRow).
#define ZKE_TRIAGE_COLUMNS " b.state, b.resolved_in, b.ignore_count, b.ignore_until, b.alias_of, b.count"
#define ZKE_EXCEPTION(r) "CASE WHEN " r ".exception <> '' THEN " r ".exception ELSE " r ".code END"
#define ZKE_FIRST_EXCEPTION    \
    " (SELECT " ZKE_EXCEPTION( \
        "f") " FROM reports f WHERE f.bucket = b.id ORDER BY f.time_local, f.id LIMIT 1)"
// Each filtered query is its head, the filter's conditions, and its tail.
constexpr const char kSelectBucketsHead[] =
    "SELECT r.bucket, b.signature, b.cause, COUNT(*), MIN(r.time_local), MAX(r.time_local),"
    " b.first_main_module, b.first_version," ZKE_TRIAGE_COLUMNS ", MIN(" ZKE_EXCEPTION("r") "),"
    " COUNT(DISTINCT NULLIF(r.installation, ''))"
    " FROM reports r JOIN buckets b ON b.id = r.bucket WHERE";
constexpr const char kSelectBucketsTail[] =
    " GROUP BY r.bucket, b.signature, b.cause, b.first_main_module, b.first_version," ZKE_TRIAGE_COLUMNS
    " ORDER BY COUNT(*) DESC, MIN(r.received), r.bucket";
constexpr const char kSelectBucketVersionsHead[] = "SELECT DISTINCT r.bucket, r.version FROM reports r WHERE";
constexpr const char kSelectBucketVersionsTail[] = " ORDER BY r.bucket, r.version";
// Reports a day and version of some buckets: the filter, then the buckets from $8 on (a page
// of the list: the variants are bounded by its length).
constexpr const char kSelectBucketDaysHead[] =
    "SELECT r.bucket, SUBSTR(r.time_local, 1, 10), r.version, COUNT(*) FROM reports r WHERE";
constexpr const char kSelectBucketDaysList[] = " AND r.bucket IN (";
constexpr const char kGroupByDay[] = ") GROUP BY r.bucket, SUBSTR(r.time_local, 1, 10), r.version";

// 1 for a bucket ignored at $1 (the time now), else 0: an ignoring until a time that has come
// is over though no report changed the state yet.
#define ZKE_IGNORED \
    "CASE WHEN b.state = 'ignored' AND (b.ignore_until = 0 OR b.ignore_until > $1) THEN 1 ELSE 0 END"
// The unfiltered list from the summary, in the order of the filtered list (kSelectBucketsTail): $2 buckets
// from the one at $3, those ignored at $1 when $4 is 1, else the others. The exception is read for the page's
// buckets only, after they were chosen.
constexpr const char kSelectLargestBuckets[] =
    "SELECT b.id, b.signature, b.cause, b.count, b.first_local, b.last_local, b.first_main_module,"
    " b.first_version," ZKE_TRIAGE_COLUMNS "," ZKE_FIRST_EXCEPTION
    " FROM (SELECT * FROM buckets b"
    " WHERE b.count > 0 AND " ZKE_IGNORED
    " = $4 ORDER BY b.count DESC, b.first_received, b.id LIMIT $2"
    " OFFSET $3) b ORDER BY b.count DESC, b.first_received, b.id";
// The installations of some buckets' reports, from the index on (bucket, installation): the
// buckets from $1 on (a page of the list).
constexpr const char kSelectBucketInstallations[] =
    "SELECT bucket, COUNT(DISTINCT NULLIF(installation, '')) FROM reports WHERE bucket IN (";
constexpr const char kGroupByBucket[] = ") GROUP BY bucket";
// The buckets that are not ignored at $1 and their reports, then those that are. As BIGINT:
// PostgreSQL's SUM of one is NUMERIC.
constexpr const char kCountBuckets[] =
    "SELECT COUNT(*), CAST(COALESCE(SUM(b.count), 0) AS BIGINT), COALESCE(SUM(" ZKE_IGNORED
    "), 0),"
    " CAST(COALESCE(SUM(" ZKE_IGNORED " * b.count), 0) AS BIGINT) FROM buckets b WHERE b.count > 0";
#undef ZKE_IGNORED
// The distinct values of an indexed column of reports, in order, where the condition holds (a
// condition on the index's leading columns): a walk from each value to the next through the
// index, a step a value, where SELECT DISTINCT reads every report.
inline std::string SelectDistinct(const std::string& column, const std::string& where = "") {
    const std::string also = where.empty() ? "" : " AND " + where;
    return "WITH RECURSIVE t(v) AS (SELECT MIN(" + column + ") FROM reports r WHERE " + column +
           " IS NOT NULL" + also + " UNION ALL SELECT (SELECT MIN(r." + column + ") FROM reports r WHERE r." +
           column + " > t.v" + also + ") FROM t WHERE t.v IS NOT NULL) SELECT v FROM t WHERE v IS NOT NULL";
}
// The copy of a report the store holds, by its id or its crash ($2, "" for none): the report
// itself first, then the whole one.
constexpr const char kSelectHeld[] =
    "SELECT id, bucket, cut FROM reports WHERE id = $1 OR (crash_key = $2 AND $2 <> '')"
    " ORDER BY CASE WHEN id = $1 THEN 0 ELSE 1 END, cut LIMIT 1";
constexpr const char kRemoveReport[] = "DELETE FROM reports WHERE id = $1";
// A report's columns in the order of kInsertReport, its signature after them.
constexpr const char kSelectReport[] =
    "SELECT r.id, r.bucket, r.received, r.time_local, r.code, r.exception, r.module, r.address,"
    " r.main_module, r.version, r.os, r.cause, r.frames, r.size, r.body, r.cut, r.crash_key, r.annotations,"
    " b.signature"
    " FROM reports r JOIN buckets b ON b.id = r.bucket WHERE r.id = $1";

constexpr const char kSelectBucket[] =
    "SELECT b.id, b.signature, b.cause, b.count, b.first_local, b.last_local, b.first_main_module,"
    " b.first_version," ZKE_TRIAGE_COLUMNS "," ZKE_FIRST_EXCEPTION " FROM buckets b WHERE b.id = $1";
#undef ZKE_TRIAGE_COLUMNS
#undef ZKE_FIRST_EXCEPTION
#undef ZKE_EXCEPTION

// Triage, each in the transaction of one change. A state set by hand: $1 the bucket, $2 state,
// $3 version, $4 its key, $5 now, $6 the count at which ignoring ends (0: none), $7 the time.
constexpr const char kSetState[] =
    "UPDATE buckets SET state = $2, resolved_in = $3, resolved_key = $4, state_since = $5, ignore_count = $6,"
    " ignore_until = $7, state_report = '' WHERE id = $1";
// Every merge: the bucket merged and the bucket it names.
constexpr const char kSelectAliases[] = "SELECT id, alias_of FROM buckets WHERE alias_of <> ''";
constexpr const char kSetAlias[] = "UPDATE buckets SET alias_of = $2 WHERE id = $1";
constexpr const char kSetCountsIn[] = "UPDATE buckets SET counts_in = $2 WHERE id = $1";
// A merge moves every report of the bucket $1 to $2, each keeping the bucket it came from.
constexpr const char kMergeReports[] =
    "UPDATE reports SET origin = CASE WHEN origin = '' THEN bucket ELSE origin END, bucket = $2"
    " WHERE bucket = $1";
// Its undoing moves back those of $2 that came from $1 or from the buckets from $3 on.
constexpr const char kUnmergeReports[] =
    "UPDATE reports SET bucket = $1, origin = CASE WHEN origin = $1 THEN '' ELSE origin END"
    " WHERE bucket = $2 AND origin IN (";
constexpr const char kSelectBucketReports[] =
    "SELECT id, time_local, version, cut, annotations FROM reports WHERE bucket = $1 ORDER BY time_local, id";
constexpr const char kPrune[] = "UPDATE reports SET body = NULL WHERE received < $1 AND body IS NOT NULL";
// The health probe's one row, made at every open whatever the schema's version: it holds
// nothing a report needs. The probe writes it again with $1 (kHealthProbeBytes of bytes that do
// not compress), as much as a few reports take, so that it fails where their insert would: on
// a disk with less room than that, or a database that takes no writes.
constexpr const char kHealthTable[] =
    "CREATE TABLE IF NOT EXISTS health_probe (id INTEGER PRIMARY KEY, bytes BYTEA)";
constexpr const char kHealth[] =
    "INSERT INTO health_probe (id, bytes) VALUES (1, $1) ON CONFLICT (id) DO UPDATE SET bytes = "
    "excluded.bytes";
constexpr size_t kHealthProbeBytes = 64u << 10;

// Regrouping: the reports that still have their text, by id after $1, at most $2 of them; the
// buckets reports are in (SelectBucketsOf); a report moved to the bucket its signature now gives ($2, made
// first by kInsertBucket) unless retention removed its text meanwhile. Then kRecountBucket sets the summary
// of every bucket reports left or joined.
constexpr const char kSelectTexts[] =
    "SELECT id, bucket, body FROM reports WHERE id > $1 AND body IS NOT NULL ORDER BY id LIMIT $2";
// A bucket that had no title ($2: the title its reports now give).
constexpr const char kTitleBucket[] = "UPDATE buckets SET cause = $2 WHERE id = $1 AND cause = ''";
// A bucket a regrouping makes ($1 id, $2 signature, $3 title) takes the triage of the bucket
// whose report it is made for ($4: the report's signature's bucket before), so that a state
// or a merge set by hand outlives new symbols.
constexpr const char kInsertRegroupedBucket[] =
    "INSERT INTO buckets (id, signature, cause, state, resolved_in, resolved_key, state_since, ignore_count,"
    " ignore_until, alias_of, counts_in) SELECT $1, $2, $3, o.state, o.resolved_in, o.resolved_key,"
    " o.state_since, o.ignore_count, o.ignore_until, o.alias_of, o.counts_in FROM buckets o WHERE o.id = $4"
    " ON CONFLICT (id) DO NOTHING";
// Where a report of the bucket $1 is counted.
constexpr const char kCountsIn[] = "SELECT counts_in FROM buckets WHERE id = $1";
// $2: where it is counted, $5: its signature's bucket when that is another.
constexpr const char kMoveReport[] =
    "UPDATE reports SET bucket = $2, origin = $5, cause = $3, frames = $4 WHERE id = $1 AND body IS NOT NULL"
    " AND (bucket <> $2 OR origin <> $5 OR cause <> $3 OR frames <> $4)";

// Where each of the reports $1..$count is counted, and its signature's bucket when that is
// another: one query for a page of them.
constexpr const char kSelectPlacesOf[] = "SELECT id, bucket, origin FROM reports WHERE id IN (";

// Sessions: a row each, kept once by (installation, id); the first one kept stays.
constexpr const char kInsertSessions[] =
    "INSERT INTO sessions (installation, id, module, version, started, ended, outcome, hung, received)"
    " VALUES ";
constexpr int kSessionColumns = 9;
constexpr const char kSessionsConflict[] = " ON CONFLICT (installation, id) DO NOTHING";
// Sessions started from $1 to $2 by main module and version: sessions, crashed, abnormal, hung,
// installations, and installations with a crashed or abnormal session. CAST: PostgreSQL's SUM
// of a BIGINT is NUMERIC.
constexpr const char kSelectVersionRates[] =
    "SELECT module, version, COUNT(*), CAST(SUM(CASE WHEN outcome = 'crashed' THEN 1 ELSE 0 END) AS BIGINT),"
    " CAST(SUM(CASE WHEN outcome = 'abnormal' THEN 1 ELSE 0 END) AS BIGINT), CAST(SUM(hung) AS BIGINT),"
    " COUNT(DISTINCT installation), COUNT(DISTINCT CASE WHEN outcome <> 'ended' THEN installation END)"
    " FROM sessions WHERE started >= $1 AND started <= $2 GROUP BY module, version";

// The alerts' queue (kSchemaV8). An event: $1 kind, $2 bucket, $3 period, $4 created, $5 detail.
constexpr const char kEnqueueEvent[] =
    "INSERT INTO alert_events (kind, bucket, period, created, detail) VALUES ($1, $2, $3, $4, $5)"
    " ON CONFLICT DO NOTHING";
// A webhook known from $2 on, unless it was known before.
constexpr const char kRegisterHook[] =
    "INSERT INTO alert_hooks (webhook, since) VALUES ($1, $2) ON CONFLICT DO NOTHING";
// The events since the webhook $1 was known and after $2 (older ones would be given up) that it
// has no send of yet; in the key's order, so that two servers doing it at once take the rows'
// locks in one order.
constexpr const char kFanOut[] =
    "INSERT INTO alert_sends (kind, bucket, period, webhook, created, due, tries, state)"
    " SELECT e.kind, e.bucket, e.period, h.webhook, e.created, e.created, 0, 0 FROM alert_events e"
    " JOIN alert_hooks h ON h.webhook = $1 WHERE e.created >= h.since AND e.created > $2"
    " ORDER BY e.kind, e.bucket, e.period ON CONFLICT DO NOTHING";
// The pending sends of $1 created before $2: given up.
constexpr const char kGiveUpSends[] =
    "UPDATE alert_sends SET state = 2 WHERE webhook = $1 AND state = 0 AND created < $2";
// At most $3 pending sends of webhook $1 due by $2, first due first, with their event.
#define ZKE_SELECT_DUE                                                                        \
    "SELECT s.kind, s.bucket, s.period, s.created, s.tries, e.detail FROM alert_sends s"      \
    " JOIN alert_events e ON e.kind = s.kind AND e.bucket = s.bucket AND e.period = s.period" \
    " WHERE s.webhook = $1 AND s.state = 0 AND s.due <= $2 ORDER BY s.due LIMIT $3"
constexpr const char kSelectDueSends[] = ZKE_SELECT_DUE;
// Where several servers share the database: rows another server is claiming are passed over.
constexpr const char kSelectDueSendsLocked[] = ZKE_SELECT_DUE " FOR UPDATE OF s SKIP LOCKED";
#undef ZKE_SELECT_DUE
// A send's state, next time and tries: $1 kind, $2 bucket, $3 period, $4 webhook, $5 state,
// $6 due, $7 tries.
constexpr const char kUpdateSend[] =
    "UPDATE alert_sends SET state = $5, due = $6, tries = $7"
    " WHERE kind = $1 AND bucket = $2 AND period = $3 AND webhook = $4";
// What an alert tells of its bucket ($1).
constexpr const char kSelectAlertBucket[] =
    "SELECT id, signature, cause, count, first_local, last_local FROM buckets WHERE id = $1";
constexpr const char kSelectAlertVersions[] =
    "SELECT DISTINCT version FROM reports WHERE bucket = $1 ORDER BY version";
// Spikes: the buckets with $3 reports at least received in ($1, $2]; one bucket's ($1) reports
// received in ($2, $3].
constexpr const char kSelectBusyBuckets[] =
    "SELECT bucket, COUNT(*) FROM reports WHERE received > $1 AND received <= $2 GROUP BY bucket"
    " HAVING COUNT(*) >= $3";
constexpr const char kCountReceived[] =
    "SELECT COUNT(*) FROM reports WHERE bucket = $1 AND received > $2 AND received <= $3";

// head, then count parameters from $first, then tail: a statement over a list of values.
inline std::string WithList(const char* head, int first, size_t count, const char* tail) {
    std::string sql = head;
    for (size_t i = 0; i < count; ++i)
        sql += (i == 0 ? "$" : ", $") + std::to_string(static_cast<size_t>(first) + i);
    return sql + tail;
}

// The LIKE pattern of a search text: its own % _ and ! taken as they are.
inline std::string LikePattern(const std::string& text) {
    if (text.empty()) return text;
    std::string pattern = "%";
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '!') pattern += '!';
        pattern += c;
    }
    return pattern + "%";
}

}  // namespace zkexhand
