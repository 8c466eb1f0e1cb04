#pragma once

#include <string>

namespace zkexhand {

// The one schema and the queries both stores run. Parameters are written $1, $2, ... which
// PostgreSQL takes as they are and SQLite as named parameters bound by position.

constexpr int kSchemaVersion = 8;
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
    "CREATE INDEX IF NOT EXISTS reports_time ON reports (time_local)",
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

constexpr const char kSelectVersion[] = "SELECT MAX(version) FROM schema_version";
constexpr const char kInsertVersion[] = "INSERT INTO schema_version (version) VALUES ($1)";

constexpr const char kInsertBucket[] =
    "INSERT INTO buckets (id, signature, cause) VALUES ($1, $2, $3) ON CONFLICT (id) DO NOTHING";
// A report whose id or crash is there already takes no row (ReportStore.cpp settles which stays).
#define ZKE_INSERT_REPORT                                                                                   \
    "INSERT INTO reports (id, bucket, received, time_local, code, exception, module, address, main_module," \
    " version, os, cause, frames, size, body, cut, crash_key, annotations) VALUES ($1, $2, $3, $4, $5, $6," \
    " $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18) ON CONFLICT DO NOTHING"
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
#define ZKE_COUNT_IN_BUCKET                                                                 \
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
    " THEN excluded.last_local ELSE b.last_local END"
// Run once the report's insert took a row: $1 bucket, $2 signature, $3 cause, $4 received,
// $5 time_local, $6 main module, $7 version.
constexpr const char kCountReport[] =
    ZKE_INSERT_BUCKET " VALUES ($1, $2, $3, 1, $4, $5, $5, $6, $7)" ZKE_COUNT_IN_BUCKET;
// The report's insert and its count as one statement, one round trip whose own transaction
// keeps both or neither: the report's values $1..$18 as in kInsertReport (its cause is the
// bucket's), the signature $19. It changes one row when the report is new, none when it was there.
// A bucket's first report also makes its "new" event (as kEnqueueNew).
constexpr const char kInsertAndCountReport[] =
    "WITH report AS (" ZKE_INSERT_REPORT " RETURNING id), counted AS (" ZKE_INSERT_BUCKET
    " SELECT $2, $19, $12, 1, $3, $4, $4, $9, $10 FROM report" ZKE_COUNT_IN_BUCKET
    " RETURNING b.id, b.count), told AS (INSERT INTO alert_events (kind, bucket, period, created, detail)"
    " SELECT 'new', id, 0, $3, 0 FROM counted WHERE count = 1 ON CONFLICT DO NOTHING) SELECT id FROM counted";
// After kCountReport: the bucket's "new" event when the report is its first ($1 bucket, $2 the
// report's time). A bucket regrouping emptied and a report fills again is not new: the key holds.
constexpr const char kEnqueueNew[] =
    "INSERT INTO alert_events (kind, bucket, period, created, detail) SELECT 'new', id, 0, $2, 0"
    " FROM buckets WHERE id = $1 AND count = 1 ON CONFLICT DO NOTHING";
#undef ZKE_INSERT_REPORT
#undef ZKE_INSERT_BUCKET
#undef ZKE_COUNT_IN_BUCKET

// The filter every bucket query shares: $1 version, $2 module, $3 since, $4 until, $5 LIKE
// text, $6 OS, $7 LIKE pattern of an annotation.
#define ZKE_REPORT_FILTER                                                         \
    " ($1 = '' OR r.version = $1) AND ($2 = '' OR LOWER(r.module) = LOWER($2))"   \
    " AND ($3 = '' OR SUBSTR(r.time_local, 1, LENGTH($3)) >= $3)"                 \
    " AND ($4 = '' OR SUBSTR(r.time_local, 1, LENGTH($4)) <= $4)"                 \
    " AND ($5 = '' OR r.cause LIKE $5 ESCAPE '!' OR r.frames LIKE $5 ESCAPE '!')" \
    " AND ($6 = '' OR r.os = $6)"                                                 \
    " AND ($7 = '' OR r.annotations LIKE $7 ESCAPE '!')"
constexpr int kFilterParameters = 7;

constexpr const char kSelectBuckets[] =
    "SELECT r.bucket, b.signature, b.cause, COUNT(*), MIN(r.time_local), MAX(r.time_local),"
    " b.first_main_module, b.first_version"
    " FROM reports r JOIN buckets b ON b.id = r.bucket WHERE" ZKE_REPORT_FILTER
    " GROUP BY r.bucket, b.signature, b.cause, b.first_main_module, b.first_version"
    " ORDER BY COUNT(*) DESC, MIN(r.received), r.bucket";
constexpr const char kSelectBucketVersions[] =
    "SELECT DISTINCT r.bucket, r.version FROM reports r WHERE" ZKE_REPORT_FILTER
    " ORDER BY r.bucket, r.version";
// Reports a day and version of some buckets: the filter, then the buckets from $8 on (a page
// of the list: the variants are bounded by its length).
constexpr const char kSelectBucketDays[] =
    "SELECT r.bucket, SUBSTR(r.time_local, 1, 10), r.version, COUNT(*) FROM reports r "
    "WHERE" ZKE_REPORT_FILTER " AND r.bucket IN (";
constexpr const char kGroupByDay[] = ") GROUP BY r.bucket, SUBSTR(r.time_local, 1, 10), r.version";
#undef ZKE_REPORT_FILTER

// The unfiltered list from the summary, in the order of kSelectBuckets: $1 buckets from the one
// at $2.
constexpr const char kSelectLargestBuckets[] =
    "SELECT id, signature, cause, count, first_local, last_local, first_main_module, first_version"
    " FROM buckets WHERE count > 0 ORDER BY count DESC, first_received, id LIMIT $1 OFFSET $2";
// As BIGINT: PostgreSQL's SUM of one is NUMERIC.
constexpr const char kCountBuckets[] =
    "SELECT COUNT(*), CAST(COALESCE(SUM(count), 0) AS BIGINT) FROM buckets WHERE count > 0";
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

constexpr const char kSelectBucket[] = "SELECT b.id, b.signature, b.cause FROM buckets b WHERE b.id = $1";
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
constexpr const char kMoveReport[] =
    "UPDATE reports SET bucket = $2, cause = $3, frames = $4 WHERE id = $1 AND body IS NOT NULL"
    " AND (bucket <> $2 OR cause <> $3 OR frames <> $4)";

// The buckets the reports $1..$count are in: one query for a page of them.
constexpr const char kSelectBucketsOf[] = "SELECT DISTINCT bucket FROM reports WHERE id IN (";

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
