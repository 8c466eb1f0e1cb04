#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "serve/ReportStore.h"

namespace zkexhand {

// What the store's one core needs of a database: connections that run a statement with bound
// values, and the two parts that differ between SQLite and PostgreSQL (how connections are
// shared, how a new report is written). Everything else, the schema's steps, the queries and
// regrouping, is written once over this (ReportStore.cpp).

// Bytes bound as a blob (SQLite) or bytea (PostgreSQL): the compressed text.
struct SqlBytes {
    std::string bytes;
};
// The value of a statement's $n, in order from $1.
using SqlValue = std::variant<std::string, int64_t, SqlBytes>;
using SqlValues = std::vector<SqlValue>;

// A row of a statement's result. A NULL reads as "" or 0.
class SqlRow {
  public:
    virtual std::string Text(int column) const = 0;  // a text or the bytes of a blob
    virtual int64_t Number(int column) const = 0;
    virtual ~SqlRow() = default;
};

using SqlRowSink = std::function<void(const SqlRow&)>;

class SqlConnection {
  public:
    virtual ~SqlConnection() = default;
    // Runs one statement of StoreSql.h; each row of its result goes to row, when given (which
    // runs no statement on this connection), *changed gets the rows it changed. False with
    // Error() when it fails.
    bool Run(const char* sql, const SqlValues& values = {}, const SqlRowSink& row = {},
             int64_t* changed = nullptr) {
        return Execute(sql, values, row, changed);
    }
    // Begins a transaction that writes.
    virtual bool Begin() = 0;
    // Ends the transaction a failure left open, keeping Error() the failure's.
    virtual void Rollback() { Run("ROLLBACK"); }
    // Inside the transaction, keeps other servers from changing the schema until it ends (one
    // SQLite writer has the file to itself already).
    virtual bool LockSchema() { return true; }
    // Inside the transaction, keeps other writers from counting reports in buckets and from
    // merging until it ends, so that a merge sees every report of its buckets and no other
    // merge makes a circle beside it (one SQLite writer has the file to itself already).
    virtual bool LockBuckets() { return true; }
    // Whether SELECT ... FOR UPDATE SKIP LOCKED is there: several servers share the database.
    virtual bool SkipsLockedRows() const { return false; }
    // Inside the transaction, keeps other writers from changing the bucket's row until it ends
    // (one SQLite writer has the file to itself already).
    virtual bool LockBucket(const std::string& /*id*/) { return true; }
    // Why the last statement that failed did.
    virtual std::string Error() const = 0;

  private:
    virtual bool Execute(const char* sql, const SqlValues& values, const SqlRowSink& row,
                         int64_t* changed) = 0;
};

// Runs work in one transaction, committed when work is true, else rolled back.
bool InTransaction(SqlConnection& connection, const std::function<bool()>& work);

using SqlWork = std::function<bool(SqlConnection&)>;

class StoreDatabase {
  public:
    virtual ~StoreDatabase() = default;
    // Runs work on a connection of its own while it runs, one that reads or one that writes.
    // False with *error when there is no connection or work is false.
    virtual bool Read(const SqlWork& work, std::string* error) = 0;
    virtual bool Write(const SqlWork& work, std::string* error) = 0;
    // Keeps a new report and counts it in its bucket, both or neither, as ReportStore::Add;
    // compressed is its text.
    virtual ReportStore::Insert Add(const StoredReport& report, const std::string& compressed,
                                    HeldReport* held, std::string* error) = 0;
};

// The values of kInsertReport, $1 to $17.
// textSize: the length of the text that compressed holds.
SqlValues ReportValues(const StoredReport& report, const std::string& compressed, int64_t textSize);

// A report's insert and its count in its bucket: *changed is 1 when it took a row.
using ReportInsert = std::function<bool(const StoredReport& report, int64_t* changed)>;

// The row kCountReport and kInsertAndCountReport give for a report counted, read into *held:
// the bucket it is counted in, and whether the report made it regressed.
SqlRowSink CountedRow(const StoredReport& report, HeldReport* held);

// Settles a report whose insert took no row: its id or crash is there. Where the copy held is
// cut and the report whole, that copy is removed and its bucket counted anew, and insert runs
// again; where both are whole and differ, insert runs for the report without its crash key;
// else *held names the copy there. Inside the caller's transaction; false when a statement
// fails.
bool SettleHeld(SqlConnection& c, const StoredReport& report, const ReportInsert& insert,
                ReportStore::Insert* result, HeldReport* held);

// Puts an alert's event in the queue, inside the caller's transaction: kind (kAlertNew,
// kAlertRegressed, kAlertSpike) for bucket, once however often it is called with the same
// period (0 for new, the UTC day for a spike, the regressing report's time for a regression).
// created: the server's clock, Unix seconds; detail: the spike's reports of the hour, else 0.
bool EnqueueEvent(SqlConnection& c, const char* kind, const std::string& bucket, int64_t period,
                  int64_t created, int64_t detail = 0);

// A store over the database, its schema made or migrated; null with *error when that fails.
std::unique_ptr<ReportStore> OpenStore(std::unique_ptr<StoreDatabase> database, std::string* error);

}  // namespace zkexhand
