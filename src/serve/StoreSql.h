#pragma once

#include <string>

namespace zkexhand {

// The one schema and the queries both stores run. Parameters are written $1, $2, ... which
// PostgreSQL takes as they are and SQLite as named parameters bound by position.

constexpr int kSchemaVersion = 6;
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

constexpr const char kSelectVersion[] = "SELECT MAX(version) FROM schema_version";
constexpr const char kInsertVersion[] = "INSERT INTO schema_version (version) VALUES ($1)";
// Whether the database holds the row of a version ($1): the row of kSignaturesVersion is
// written only once its reports are signed by the current rules, whatever steps came after.
constexpr const char kHasVersion[] = "SELECT COUNT(*) FROM schema_version WHERE version = $1";

constexpr const char kInsertBucket[] =
    "INSERT INTO buckets (id, signature, cause) VALUES ($1, $2, $3) ON CONFLICT (id) DO NOTHING";
// A report whose id or crash is there already takes no row (ReportStore.cpp settles which stays).
#define ZKE_INSERT_REPORT                                                                                   \
    "INSERT INTO reports (id, bucket, received, time_local, code, exception, module, address, main_module," \
    " version, os, cause, frames, size, body, cut, crash_key, annotations, installation)"                   \
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19)"        \
    " ON CONFLICT DO NOTHING"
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
// keeps both or neither: the report's values $1..$19 as in kInsertReport (its cause is the
// bucket's), the signature $20. It changes one row when the report is new, none when it was there.
constexpr const char kInsertAndCountReport[] =
    "WITH report AS (" ZKE_INSERT_REPORT " RETURNING id) " ZKE_INSERT_BUCKET
    " SELECT $2, $20, $12, 1, $3, $4, $4, $9, $10 FROM report" ZKE_COUNT_IN_BUCKET;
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
    " b.first_main_module, b.first_version, COUNT(DISTINCT NULLIF(r.installation, ''))"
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
// The installations of some buckets' reports, from the index on (bucket, installation): the
// buckets from $1 on (a page of the list).
constexpr const char kSelectBucketInstallations[] =
    "SELECT bucket, COUNT(DISTINCT NULLIF(installation, '')) FROM reports WHERE bucket IN (";
constexpr const char kGroupByBucket[] = ") GROUP BY bucket";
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
