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

// A stored report's text as regrouping reads it.
struct StoredText {
    std::string id, bucket;
    std::string compressed;  // zlib stream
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
    // Removes the text of reports received before the time; their rows and counts stay.
    virtual bool Prune(int64_t receivedBefore, int64_t* pruned) = 0;
    // At most limit reports that still have their text, by id after the one given ("": from
    // the first), so a walk over every report reads it in pages.
    virtual bool Texts(const std::string& after, size_t limit, std::vector<StoredText>* texts) = 0;
    // Moves each report (by id) to its bucket, signature, cause and frames, the bucket's row
    // made when it is new, and sets the summary of every bucket reports left or joined: one
    // transaction, and the one way a stored report changes its bucket. A report whose text
    // retention removed stays where it is; moving a report where it is changes nothing.
    // *moved: the reports that moved. False when the database does not answer; nothing changed.
    virtual bool Regroup(const std::vector<StoredReport>& reports, int64_t* moved) = 0;
    virtual std::string LastError() const = 0;
};

// "sqlite:PATH" or "postgresql://..." (also "postgres://"). Null with *error when the
// database cannot be opened or its schema is of a newer version than this program's.
std::unique_ptr<ReportStore> OpenReportStore(const std::string& db, std::string* error);

}  // namespace zkexhand
