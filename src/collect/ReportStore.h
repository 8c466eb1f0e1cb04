#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zkexhand {

// Where the collector keeps reports: one interface, SQLite and PostgreSQL behind it, one
// schema for both (created and migrated by the store when it opens). A report is kept whole
// or not at all, under its id; keeping one whose id is there already changes nothing.

// A report as the store keeps it: the fields the desk tool reads, in columns of their own,
// and the text, compressed.
struct StoredReport {
    std::string id;         // SHA-256 of the bytes as they were sent, hex
    std::string bucket;     // the signature's id
    std::string signature;  // as text, for the bucket's row
    std::string cause;      // the cause that leads the signature, else the first cause line
    int64_t received = 0;   // the server's clock, Unix seconds
    std::string timeLocal;  // ISO 8601, the report's local time
    std::string code, exception, module, address;  // of the summary
    std::string mainModule, version, os;
    std::string frames;      // the signature's frames, one a line: what ?q= searches besides the cause
    int64_t size = 0;        // of the text kept, before compression
    std::string compressed;  // the text kept, zlib stream
};

struct BucketFilter {
    std::string version, module;  // exact (module: letter case folded); empty: any
    std::string since, until;     // ISO 8601 prefixes of the report's local time, both inclusive
    std::string text;             // in the cause or the frames; empty: any
    std::string os;               // exact; empty: any
};

struct BucketRow {
    std::string id, signature, cause;
    int64_t count = 0;
    std::string firstLocal, lastLocal;
    std::vector<std::string> versions;  // sorted
    // The main module and its version of the bucket's first report (by local time).
    std::string firstMainModule, firstVersion;
};

// The rows of a query, each column as text (numbers in decimal, NULL as "").
using QueryRows = std::vector<std::vector<std::string>>;

struct BucketReport {
    std::string id, timeLocal, version;
};

class ReportStore {
  public:
    enum class Insert { kNew, kExisting, kUnavailable };

    virtual ~ReportStore() = default;
    virtual Insert Add(const StoredReport& report) = 0;
    // Largest first, then by first seen. False when the database does not answer.
    virtual bool Buckets(const BucketFilter& filter, std::vector<BucketRow>* buckets) = 0;
    // The bucket's reports, oldest first; *row empty (id "") when there is no such bucket.
    virtual bool Bucket(const std::string& id, BucketRow* row, std::vector<BucketReport>* reports) = 0;
    // *found false for no such report; *compressed empty when retention removed its text.
    virtual bool Text(const std::string& id, bool* found, std::string* compressed) = 0;
    virtual bool Healthy() = 0;
    // Runs one read-only statement of StoreSql.h, every parameter bound as text. False when the
    // database does not answer.
    virtual bool Select(const std::string& sql, const std::vector<std::string>& params, QueryRows* rows) = 0;
    // Puts the reports into the bucket (made when it is not there) and sets the summary of every
    // bucket they leave or join, in one transaction: the one way a stored report changes its
    // bucket. False when the database does not answer; nothing changed then.
    virtual bool MoveReports(const std::vector<std::string>& reportIds, const std::string& bucket,
                             const std::string& signature, const std::string& cause) = 0;
    // Removes the text of reports received before the time; their rows and counts stay.
    virtual bool Prune(int64_t receivedBefore, int64_t* pruned) = 0;
    virtual std::string LastError() const = 0;
};

// "sqlite:PATH" or "postgresql://..." (also "postgres://"). Null with *error when the
// database cannot be opened or its schema is of a newer version than this program's.
std::unique_ptr<ReportStore> OpenReportStore(const std::string& db, std::string* error);

}  // namespace zkexhand
