#pragma once

namespace zkexhand {

// The one schema and the queries both stores run. Parameters are written $1, $2, ... which
// PostgreSQL takes as they are and SQLite as named parameters bound by position.

constexpr int kSchemaVersion = 1;

// Each statement of the first version, run in order in one transaction.
constexpr const char* kSchemaV1[] = {
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS buckets (id TEXT PRIMARY KEY, signature TEXT NOT NULL, cause TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS reports (id TEXT PRIMARY KEY, bucket TEXT NOT NULL, received BIGINT NOT NULL,"
    " time_local TEXT NOT NULL, code TEXT NOT NULL, exception TEXT NOT NULL, module TEXT NOT NULL,"
    " address TEXT NOT NULL, main_module TEXT NOT NULL, version TEXT NOT NULL, os TEXT NOT NULL,"
    " cause TEXT NOT NULL, frames TEXT NOT NULL, size BIGINT NOT NULL, body BYTEA)",
    "CREATE INDEX IF NOT EXISTS reports_bucket ON reports (bucket)",
    "CREATE INDEX IF NOT EXISTS reports_version ON reports (version)",
    "CREATE INDEX IF NOT EXISTS reports_module ON reports (module)",
    "CREATE INDEX IF NOT EXISTS reports_time ON reports (time_local)",
    "CREATE INDEX IF NOT EXISTS reports_received ON reports (received)",
};

constexpr const char kSelectVersion[] = "SELECT MAX(version) FROM schema_version";
constexpr const char kInsertVersion[] = "INSERT INTO schema_version (version) VALUES ($1)";

constexpr const char kInsertBucket[] =
    "INSERT INTO buckets (id, signature, cause) VALUES ($1, $2, $3) ON CONFLICT (id) DO NOTHING";
constexpr const char kInsertReport[] =
    "INSERT INTO reports (id, bucket, received, time_local, code, exception, module, address, main_module,"
    " version, os, cause, frames, size, body) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13,"
    " $14, $15) ON CONFLICT (id) DO NOTHING";

// The filter every bucket query shares: $1 version, $2 module, $3 since, $4 until, $5 LIKE text.
#define ZKE_REPORT_FILTER                                                       \
    " ($1 = '' OR r.version = $1) AND ($2 = '' OR LOWER(r.module) = LOWER($2))" \
    " AND ($3 = '' OR SUBSTR(r.time_local, 1, LENGTH($3)) >= $3)"               \
    " AND ($4 = '' OR SUBSTR(r.time_local, 1, LENGTH($4)) <= $4)"               \
    " AND ($5 = '' OR r.cause LIKE $5 ESCAPE '!' OR r.frames LIKE $5 ESCAPE '!')"

constexpr const char kSelectBuckets[] =
    "SELECT r.bucket, b.signature, b.cause, COUNT(*), MIN(r.time_local), MAX(r.time_local)"
    " FROM reports r JOIN buckets b ON b.id = r.bucket WHERE" ZKE_REPORT_FILTER
    " GROUP BY r.bucket, b.signature, b.cause ORDER BY COUNT(*) DESC, MIN(r.received), r.bucket";
constexpr const char kSelectBucketVersions[] =
    "SELECT DISTINCT r.bucket, r.version FROM reports r WHERE" ZKE_REPORT_FILTER
    " ORDER BY r.bucket, r.version";
#undef ZKE_REPORT_FILTER

constexpr const char kSelectBucket[] = "SELECT b.id, b.signature, b.cause FROM buckets b WHERE b.id = $1";
constexpr const char kSelectBucketReports[] =
    "SELECT id, time_local, version FROM reports WHERE bucket = $1 ORDER BY time_local, id";
constexpr const char kSelectText[] = "SELECT body FROM reports WHERE id = $1";
constexpr const char kPrune[] = "UPDATE reports SET body = NULL WHERE received < $1 AND body IS NOT NULL";
constexpr const char kHealth[] = "SELECT 1";

// Regrouping: the reports that still have their text, by id after $1, at most $2 of them; a
// report moved to the bucket its signature now gives ($2, made first by kInsertBucket) unless
// retention removed its text meanwhile.
constexpr const char kSelectTexts[] =
    "SELECT id, bucket, body FROM reports WHERE id > $1 AND body IS NOT NULL ORDER BY id LIMIT $2";
constexpr const char kMoveReport[] =
    "UPDATE reports SET bucket = $2, cause = $3, frames = $4 WHERE id = $1 AND body IS NOT NULL"
    " AND (bucket <> $2 OR cause <> $3 OR frames <> $4)";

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
