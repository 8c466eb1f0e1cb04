#include "serve/PostgresStore.h"

#include <libpq-fe.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "serve/StoreSql.h"

namespace zkexhand {

namespace {

// The lock key that one server holds while it creates or migrates the schema.
constexpr const char kMigrationLock[] = "SELECT pg_advisory_xact_lock(7012345)";
constexpr size_t kConnections = 8;

// A result, cleared when it goes out of scope.
struct Result {
    PGresult* result;
    explicit Result(PGresult* r) : result(r) {}
    ~Result() { PQclear(result); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    bool Is(ExecStatusType status) const { return result != nullptr && PQresultStatus(result) == status; }
    std::string Text(int row, int column) const {
        return std::string(PQgetvalue(result, row, column),
                           static_cast<size_t>(PQgetlength(result, row, column)));
    }
    int Rows() const { return PQntuples(result); }
};

// The parameters' types: text, bytea, or one the server infers (numbers, written in text).
constexpr Oid kText = 25, kBytea = 17, kInferred = 0;

// Parameters in text format, but for bytea (the compressed text), sent as it is.
struct Params {
    std::vector<std::string> values;
    std::vector<int> binary;
    std::vector<Oid> types;
    void Add(const std::string& value, Oid type = kText) {
        values.push_back(value);
        binary.push_back(type == kBytea ? 1 : 0);
        types.push_back(type);
    }
};

PGresult* Run(PGconn* db, const char* sql, const Params& params, int resultFormat = 0) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const std::string& value : params.values) {
        values.push_back(value.data());
        lengths.push_back(static_cast<int>(value.size()));
    }
    return PQexecParams(db, sql, static_cast<int>(values.size()), params.types.data(), values.data(),
                        lengths.data(), params.binary.data(), resultFormat);
}

bool Command(PGconn* db, const char* sql) {
    Result result(PQexec(db, sql));
    return result.Is(PGRES_COMMAND_OK) || result.Is(PGRES_TUPLES_OK);
}

Params FilterParams(const BucketFilter& filter) {
    Params params;
    for (const std::string* value : {&filter.version, &filter.module, &filter.since, &filter.until})
        params.Add(*value);
    params.Add(LikePattern(filter.text));
    params.Add(filter.os);
    return params;
}

// Sets the summary of each bucket from its reports.
bool Recount(PGconn* db, const std::set<std::string>& buckets) {
    for (const std::string& bucket : buckets) {
        Params params;
        params.Add(bucket);
        Result recount(Run(db, kRecountBucket, params));
        if (!recount.Is(PGRES_COMMAND_OK)) return false;
    }
    return true;
}

bool Migrate(PGconn* db, std::string* error) {
    bool ok = Command(db, "BEGIN") && Command(db, kMigrationLock);
    for (const char* sql : kSchemaV1) ok = ok && Command(db, sql);
    int64_t version = 0;
    if (ok) {
        Result select(PQexec(db, kSelectVersion));
        ok = select.Is(PGRES_TUPLES_OK);
        if (ok && !PQgetisnull(select.result, 0, 0)) version = std::stoll(select.Text(0, 0));
    }
    if (ok && version > kSchemaVersion) {
        Command(db, "ROLLBACK");
        *error = "the database's schema is version " + std::to_string(version) + ", newer than this zke's " +
                 std::to_string(kSchemaVersion);
        return false;
    }
    if (ok && version < 2) {
        for (const char* sql : kSchemaV2) ok = ok && Command(db, sql);
        Result all(ok ? PQexec(db, kSelectAllBuckets) : nullptr);
        ok = ok && all.Is(PGRES_TUPLES_OK);
        std::set<std::string> buckets;
        for (int i = 0; ok && i < all.Rows(); ++i) buckets.insert(all.Text(i, 0));
        ok = ok && Recount(db, buckets);
    }
    if (ok && version < kSchemaVersion) {
        Params params;
        params.Add(std::to_string(kSchemaVersion), kInferred);
        Result insert(Run(db, kInsertVersion, params));
        ok = insert.Is(PGRES_COMMAND_OK);
    }
    if (!ok || !Command(db, "COMMIT")) {
        *error = PQerrorMessage(db);
        Command(db, "ROLLBACK");
        return false;
    }
    return true;
}

class PostgresStore : public ReportStore {
  public:
    explicit PostgresStore(std::string uri) : uri_(std::move(uri)) {}
    ~PostgresStore() override {
        for (PGconn* db : idle_) PQfinish(db);
    }

    Insert Add(const StoredReport& r) override {
        Connection c(this);
        if (c.db == nullptr) return Insert::kUnavailable;
        Insert result = AddOn(c.db, r);
        // A connection the database closed (a restart) fails its first command: once more on
        // a new one.
        if (result == Insert::kUnavailable && PQstatus(c.db) == CONNECTION_BAD) {
            PQreset(c.db);
            if (PQstatus(c.db) == CONNECTION_OK) result = AddOn(c.db, r);
        }
        return result;
    }

  private:
    static Params BucketParams(const StoredReport& r) {
        Params bucket;
        bucket.Add(r.bucket);
        bucket.Add(r.signature);
        bucket.Add(r.cause);
        return bucket;
    }

    Insert AddOn(PGconn* db, const StoredReport& r) {
        Params params;
        for (const std::string* value : {&r.id, &r.bucket}) params.Add(*value);
        params.Add(std::to_string(r.received), kInferred);
        for (const std::string* value : {&r.timeLocal, &r.code, &r.exception, &r.module, &r.address,
                                         &r.mainModule, &r.version, &r.os, &r.cause, &r.frames})
            params.Add(*value);
        params.Add(std::to_string(r.size), kInferred);
        params.Add(r.compressed, kBytea);
        params.Add(r.signature);
        Result insert(Run(db, kInsertAndCountReport, params));
        if (!insert.Is(PGRES_COMMAND_OK)) {
            Failed(db);
            return Insert::kUnavailable;
        }
        return std::string(PQcmdTuples(insert.result)) == "1" ? Insert::kNew : Insert::kExisting;
    }

  public:
    bool Buckets(const BucketFilter& filter, std::vector<BucketRow>* buckets) override {
        Connection c(this);
        buckets->clear();
        if (c.db == nullptr) return false;
        const Params params = FilterParams(filter);
        Result rows(Run(c.db, kSelectBuckets, params));
        if (!rows.Is(PGRES_TUPLES_OK)) return Failed(c.db);
        for (int i = 0; i < rows.Rows(); ++i) {
            buckets->push_back({rows.Text(i, 0),
                                rows.Text(i, 1),
                                rows.Text(i, 2),
                                std::stoll(rows.Text(i, 3)),
                                rows.Text(i, 4),
                                rows.Text(i, 5),
                                {},
                                rows.Text(i, 6),
                                rows.Text(i, 7)});
        }
        Result versions(Run(c.db, kSelectBucketVersions, params));
        if (!versions.Is(PGRES_TUPLES_OK)) return Failed(c.db);
        std::map<std::string, std::vector<std::string>> byBucket;
        for (int i = 0; i < versions.Rows(); ++i)
            byBucket[versions.Text(i, 0)].push_back(versions.Text(i, 1));
        for (BucketRow& row : *buckets) row.versions = byBucket[row.id];
        return true;
    }

    bool Bucket(const std::string& id, BucketRow* row, std::vector<BucketReport>* reports) override {
        Connection c(this);
        *row = BucketRow{};
        reports->clear();
        if (c.db == nullptr) return false;
        Params params;
        params.Add(id);
        Result bucket(Run(c.db, kSelectBucket, params));
        if (!bucket.Is(PGRES_TUPLES_OK)) return Failed(c.db);
        if (bucket.Rows() == 0) return true;
        Result list(Run(c.db, kSelectBucketReports, params));
        if (!list.Is(PGRES_TUPLES_OK)) return Failed(c.db);
        row->id = bucket.Text(0, 0);
        row->signature = bucket.Text(0, 1);
        row->cause = bucket.Text(0, 2);
        for (int i = 0; i < list.Rows(); ++i)
            reports->push_back({list.Text(i, 0), list.Text(i, 1), list.Text(i, 2)});
        row->count = static_cast<int64_t>(reports->size());
        return true;
    }

    bool Text(const std::string& id, bool* found, std::string* compressed) override {
        Connection c(this);
        if (c.db == nullptr) return false;
        Params params;
        params.Add(id);
        Result select(Run(c.db, kSelectText, params, 1));
        if (!select.Is(PGRES_TUPLES_OK)) return Failed(c.db);
        *found = select.Rows() == 1;
        *compressed = *found && !PQgetisnull(select.result, 0, 0) ? select.Text(0, 0) : std::string();
        return true;
    }

    bool Healthy() override {
        Connection c(this);
        return c.db != nullptr && Command(c.db, kHealth);
    }

    bool Select(const std::string& sql, const std::vector<std::string>& values, QueryRows* rows) override {
        Connection c(this);
        rows->clear();
        if (c.db == nullptr) return false;
        Params params;
        for (const std::string& value : values) params.Add(value);
        Result select(Run(c.db, sql.c_str(), params));
        if (!select.Is(PGRES_TUPLES_OK)) return Failed(c.db);
        const int columns = PQnfields(select.result);
        for (int i = 0; i < select.Rows(); ++i) {
            std::vector<std::string>& row = rows->emplace_back();
            for (int column = 0; column < columns; ++column) row.push_back(select.Text(i, column));
        }
        return true;
    }

    bool Prune(int64_t receivedBefore, int64_t* pruned) override {
        Connection c(this);
        if (c.db == nullptr) return false;
        Params params;
        params.Add(std::to_string(receivedBefore), kInferred);
        Result update(Run(c.db, kPrune, params));
        if (!update.Is(PGRES_COMMAND_OK)) return Failed(c.db);
        *pruned = std::stoll(PQcmdTuples(update.result));
        return true;
    }

    bool Texts(const std::string& after, size_t limit, std::vector<StoredText>* texts) override {
        Connection c(this);
        texts->clear();
        if (c.db == nullptr) return false;
        Params params;
        params.Add(after);
        params.Add(std::to_string(limit), kInferred);
        // In binary: the body as it is; the ids and buckets are text either way.
        Result select(Run(c.db, kSelectTexts, params, 1));
        if (!select.Is(PGRES_TUPLES_OK)) return Failed(c.db);
        for (int i = 0; i < select.Rows(); ++i)
            texts->push_back({select.Text(i, 0), select.Text(i, 1), select.Text(i, 2)});
        return true;
    }

    bool Regroup(const std::vector<StoredReport>& reports, int64_t* moved) override {
        Connection c(this);
        *moved = 0;
        if (c.db == nullptr) return false;
        bool ok = Command(c.db, "BEGIN");
        std::set<std::string> touched;  // the buckets reports leave or join
        if (ok && !reports.empty()) {
            Params ids;
            for (const StoredReport& r : reports) ids.Add(r.id);
            Result from(Run(c.db, SelectBucketsOf(reports.size()).c_str(), ids));
            ok = from.Is(PGRES_TUPLES_OK);
            for (int i = 0; ok && i < from.Rows(); ++i) touched.insert(from.Text(i, 0));
        }
        for (size_t i = 0; ok && i < reports.size(); ++i) {
            const StoredReport& r = reports[i];
            Result bucket(Run(c.db, kInsertBucket, BucketParams(r)));
            ok = bucket.Is(PGRES_COMMAND_OK);
            if (!ok) break;
            Params move;
            for (const std::string* value : {&r.id, &r.bucket, &r.cause, &r.frames}) move.Add(*value);
            Result update(Run(c.db, kMoveReport, move));
            ok = update.Is(PGRES_COMMAND_OK);
            if (ok && std::string(PQcmdTuples(update.result)) == "1") {
                ++*moved;
                touched.insert(r.bucket);
            }
        }
        ok = ok && Recount(c.db, touched);
        if (!ok || !Command(c.db, "COMMIT")) {
            Failed(c.db);
            Command(c.db, "ROLLBACK");
            *moved = 0;
            return false;
        }
        return true;
    }

    std::string LastError() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

    // Opens the first connection and makes the schema; false with *error.
    bool Start(std::string* error) {
        PGconn* db = Open(error);
        if (db == nullptr) return false;
        if (!Migrate(db, error)) {
            PQfinish(db);
            return false;
        }
        idle_.push_back(db);
        opened_ = 1;
        return true;
    }

  private:
    // One connection for one call: an idle one, a new one while there are fewer than
    // kConnections, else the next one given back. A broken connection is reset when it is
    // taken, so a database that restarts is used again without a restart of the server.
    struct Connection {
        PostgresStore* store;
        PGconn* db = nullptr;
        explicit Connection(PostgresStore* s) : store(s) { db = s->Take(); }
        ~Connection() {
            if (db != nullptr) store->Give(db);
        }
    };

    PGconn* Open(std::string* error) {
        PGconn* db = PQconnectdb(uri_.c_str());
        if (PQstatus(db) != CONNECTION_OK) {
            *error = PQerrorMessage(db);
            while (!error->empty() && error->back() == '\n') error->pop_back();
            PQfinish(db);
            return nullptr;
        }
        return db;
    }

    PGconn* Take() {
        std::unique_lock<std::mutex> lock(mutex_);
        given_.wait(lock, [this] { return !idle_.empty() || opened_ < kConnections; });
        PGconn* db = nullptr;
        if (!idle_.empty()) {
            db = idle_.back();
            idle_.pop_back();
        } else {
            ++opened_;
            lock.unlock();
            std::string error;
            db = Open(&error);
            lock.lock();
            if (db == nullptr) {
                --opened_;
                error_ = error;
                given_.notify_one();
                return nullptr;
            }
        }
        if (PQstatus(db) != CONNECTION_OK) {
            lock.unlock();
            PQreset(db);
            lock.lock();
            if (PQstatus(db) != CONNECTION_OK) {
                error_ = PQerrorMessage(db);
                idle_.push_back(db);
                given_.notify_one();
                return nullptr;
            }
        }
        return db;
    }

    void Give(PGconn* db) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(db);
        given_.notify_one();
    }

    bool Failed(PGconn* db) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = PQerrorMessage(db);
        return false;
    }

    std::string uri_;
    mutable std::mutex mutex_;
    std::condition_variable given_;
    std::vector<PGconn*> idle_;
    size_t opened_ = 0;
    std::string error_;
};

}  // namespace

std::unique_ptr<ReportStore> OpenPostgresStore(const std::string& uri, std::string* error) {
    auto store = std::make_unique<PostgresStore>(uri);
    if (!store->Start(error)) {
        *error = "PostgreSQL: " + *error;
        return nullptr;
    }
    return store;
}

}  // namespace zkexhand
