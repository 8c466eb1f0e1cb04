#include "serve/PostgresStore.h"

#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "serve/StoreDatabase.h"
#include "serve/StoreSql.h"

namespace zkexhand {

namespace {

// The lock key that one server holds while it creates or migrates the schema.
constexpr const char kMigrationLock[] = "SELECT pg_advisory_xact_lock(7012345)";
// The migration's CREATE ... IF NOT EXISTS of what is there already makes a notice each, which
// libpq writes to standard error at every start: not said, for the migration's transaction only.
constexpr const char kQuietMigration[] = "SET LOCAL client_min_messages = warning";
constexpr size_t kConnections = 8;
constexpr const char kLockBucket[] = "SELECT 1 FROM buckets WHERE id = $1 FOR UPDATE";

using Clock = std::chrono::steady_clock;
// The longest one store call waits for its connection and its statements. The server's own
// statement_timeout cannot be the bound: a server that is stopped (SIGSTOP, a frozen VM) or cut
// off enforces nothing, so the client waits on its socket with this deadline and drops the
// connection when it passes.
constexpr auto kCallBound = std::chrono::seconds(8);
// Bounds libpq's connect (a stopped server completes the handshake in the kernel, then never
// answers) and, on the server, a statement or a lock that waits behind another server's.
const char* const kBoundKeywords[] = {"connect_timeout", "options"};
const char* const kBoundValues[] = {"4", "-c statement_timeout=8000 -c lock_timeout=4000"};

// The types of parameters and columns the store uses.
constexpr Oid kText = 25, kBytea = 17, kInferred = 0, kInt2 = 21, kInt4 = 23, kInt8 = 20;

// A result, cleared when it goes out of scope.
struct Result {
    PGresult* result;
    explicit Result(PGresult* r) : result(r) {}
    ~Result() { PQclear(result); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    bool Ok() const {
        return result != nullptr &&
               (PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK);
    }
};

// A row of a result in binary: texts and bytea as they are, integers in network order.
class PostgresRow : public SqlRow {
  public:
    PostgresRow(PGresult* result, int row) : result_(result), row_(row) {}
    std::string Text(int column) const override {
        return std::string(PQgetvalue(result_, row_, column),
                           static_cast<size_t>(PQgetlength(result_, row_, column)));
    }
    int64_t Number(int column) const override {
        if (PQgetisnull(result_, row_, column)) return 0;
        const Oid type = PQftype(result_, column);
        const int length = PQgetlength(result_, row_, column);
        if ((type != kInt2 && type != kInt4 && type != kInt8) || length <= 0 || length > 8) return 0;
        const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result_, row_, column));
        uint64_t value = bytes[0] & 0x80 ? ~uint64_t{0} : 0;  // the sign, extended
        for (int i = 0; i < length; ++i) value = value << 8 | bytes[i];
        return static_cast<int64_t>(value);
    }

  private:
    PGresult* result_;
    int row_;
};

// Values in text format (numbers in decimal, of the type the server infers), but for bytea (the
// compressed text), sent as it is.
class PostgresConnection : public SqlConnection {
  public:
    explicit PostgresConnection(PGconn* db) : db_(db) { PQsetnonblocking(db_, 1); }
    ~PostgresConnection() override { PQfinish(db_); }
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    bool Begin() override { return Run("BEGIN"); }
    bool LockSchema() override { return Run(kQuietMigration) && Run(kMigrationLock); }
    // A report's statement takes the table's ROW EXCLUSIVE lock before its snapshot, so one
    // that waits here counts in the bucket the merge leaves behind.
    bool LockBuckets() override { return Run("LOCK TABLE buckets IN SHARE ROW EXCLUSIVE MODE"); }
    bool SkipsLockedRows() const override { return true; }
    bool LockBucket(const std::string& id) override { return Run(kLockBucket, {id}); }
    std::string Error() const override { return error_; }

    PGconn* db() const { return db_; }
    // Every statement until the next call ends by then, or fails and breaks the connection.
    void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
    // True when a statement outlived its deadline: the connection is in the middle of it and
    // is never used again.
    bool Broken() const { return broken_; }

  private:
    // Waits for the socket until the deadline; false when it passed or the wait failed.
    bool WaitSocket(short events) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        pollfd p = {PQsocket(db_), events, 0};
        return left.count() > 0 && poll(&p, 1, static_cast<int>(left.count())) > 0;
    }

    // Sends what libpq holds and reads the whole answer within the deadline; the last result,
    // null with error_ when the deadline passed or the connection failed.
    PGresult* Finish() {
        int flush;
        while ((flush = PQflush(db_)) == 1) {
            if (!WaitSocket(POLLOUT | POLLIN) || !PQconsumeInput(db_)) return Abandon();
        }
        if (flush < 0) return Abandon();
        PGresult* last = nullptr;
        for (;;) {
            while (PQisBusy(db_)) {
                if (!WaitSocket(POLLIN) || !PQconsumeInput(db_)) {
                    PQclear(last);
                    return Abandon();
                }
            }
            PGresult* next = PQgetResult(db_);
            if (next == nullptr) return last;
            PQclear(last);
            last = next;
        }
    }

    PGresult* Abandon() {
        const bool late = Clock::now() >= deadline_;
        error_ = late ? "the database did not answer within " + std::to_string(kCallBound.count()) + " s"
                      : std::string(PQerrorMessage(db_));
        broken_ = true;
        return nullptr;
    }

    bool Execute(const char* sql, const SqlValues& values, const SqlRowSink& row, int64_t* changed) override {
        const size_t n = values.size();
        std::vector<std::string> numbers(n);
        std::vector<const char*> texts(n);
        std::vector<int> lengths(n), binary(n);
        std::vector<Oid> types(n);
        for (size_t i = 0; i < n; ++i) {
            const std::string* text = std::get_if<std::string>(&values[i]);
            types[i] = kText;
            if (const int64_t* number = std::get_if<int64_t>(&values[i])) {
                text = &(numbers[i] = std::to_string(*number));
                types[i] = kInferred;
            } else if (const SqlBytes* bytes = std::get_if<SqlBytes>(&values[i])) {
                text = &bytes->bytes;
                types[i] = kBytea;
                binary[i] = 1;
            }
            texts[i] = text->data();
            lengths[i] = static_cast<int>(text->size());
        }
        if (broken_) return false;
        if (!PQsendQueryParams(db_, sql, static_cast<int>(n), types.data(), texts.data(), lengths.data(),
                               binary.data(), 1)) {
            error_ = PQerrorMessage(db_);
            return false;
        }
        const Result result(Finish());
        if (result.result == nullptr) return false;
        if (!result.Ok()) {
            error_ = PQresultErrorMessage(result.result);
            return false;
        }
        for (int i = 0; row && i < PQntuples(result.result); ++i) row(PostgresRow(result.result, i));
        if (changed != nullptr) {
            const char* tuples = PQcmdTuples(result.result);
            *changed = *tuples == '\0' ? 0 : std::stoll(tuples);
        }
        return true;
    }

    PGconn* db_;
    std::string error_;
    Clock::time_point deadline_ = Clock::now() + kCallBound;
    bool broken_ = false;
};

// A few connections shared by the server's workers.
class PostgresDatabase : public StoreDatabase {
  public:
    explicit PostgresDatabase(std::string uri) : uri_(std::move(uri)) {}

    bool Read(const SqlWork& work, std::string* error) override {
        Connection c(this);
        if (c.db == nullptr) {
            *error = LastOpenError();
            return false;
        }
        if (work(*c.db)) return true;
        *error = c.db->Error();
        return false;
    }

    bool Write(const SqlWork& work, std::string* error) override { return Read(work, error); }

    ReportStore::Insert Add(const StoredReport& r, const std::string& compressed, HeldReport* held,
                            std::string* error) override {
        Connection c(this);
        if (c.db == nullptr) {
            *error = LastOpenError();
            return ReportStore::Insert::kUnavailable;
        }
        const ReportInsert insert = [&](const StoredReport& a, int64_t* changed) {
            SqlValues values = ReportValues(a, compressed, static_cast<int64_t>(a.text.size()));
            values.push_back(a.signature);
            values.push_back(VersionKey(a.version));
            return c.db->Run(kInsertAndCountReport, values, CountedRow(a, held), changed);
        };
        int64_t changed = 0;
        bool ok = insert(r, &changed);
        // A connection the database closed (a restart) fails its first command: once more on
        // a new one.
        if (!ok && !c.db->Broken() && PQstatus(c.db->db()) == CONNECTION_BAD) {
            PQreset(c.db->db());
            PQsetnonblocking(c.db->db(), 1);
            if (PQstatus(c.db->db()) == CONNECTION_OK) ok = insert(r, &changed);
        }
        ReportStore::Insert result = ReportStore::Insert::kNew;
        held->id = r.id;
        held->cut = r.cut;
        // The common case, a crash not seen before, is the one statement above; a copy of one
        // already there is settled in a transaction of its own.
        if (ok && changed == 0)
            ok = InTransaction(*c.db, [&] { return SettleHeld(*c.db, r, insert, &result, held); });
        if (!ok) {
            *error = c.db->Error();
            return ReportStore::Insert::kUnavailable;
        }
        return result;
    }

  private:
    // One connection for one call: an idle one, a new one while there are fewer than
    // kConnections, else the next one given back. A broken connection is reset when it is
    // taken, so a database that restarts is used again without a restart of the server.
    struct Connection {
        PostgresDatabase* database;
        PostgresConnection* db = nullptr;
        explicit Connection(PostgresDatabase* d) : database(d) { db = d->Take(Clock::now() + kCallBound); }
        ~Connection() {
            if (db != nullptr) database->Give(db);
        }
    };

    std::unique_ptr<PostgresConnection> Open(std::string* error) {
        const char* keywords[] = {"dbname", kBoundKeywords[0], kBoundKeywords[1], nullptr};
        const char* values[] = {uri_.c_str(), kBoundValues[0], kBoundValues[1], nullptr};
        PGconn* db = PQconnectdbParams(keywords, values, 1);
        if (PQstatus(db) != CONNECTION_OK) {
            *error = PQerrorMessage(db);
            while (!error->empty() && error->back() == '\n') error->pop_back();
            PQfinish(db);
            return nullptr;
        }
        return std::make_unique<PostgresConnection>(db);
    }

    PostgresConnection* Take(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!given_.wait_until(lock, deadline,
                               [this] { return !idle_.empty() || open_.size() + opening_ < kConnections; })) {
            openError_ =
                "no connection to the database came free within " + std::to_string(kCallBound.count()) + " s";
            return nullptr;
        }
        PostgresConnection* c = nullptr;
        if (!idle_.empty()) {
            c = idle_.back();
            idle_.pop_back();
        } else {
            ++opening_;
            lock.unlock();
            std::string error;
            std::unique_ptr<PostgresConnection> opened = Open(&error);
            lock.lock();
            --opening_;
            if (!opened) {
                openError_ = error;
                given_.notify_one();
                return nullptr;
            }
            c = opened.get();
            open_.push_back(std::move(opened));
        }
        if (PQstatus(c->db()) != CONNECTION_OK) {
            lock.unlock();
            PQreset(c->db());
            PQsetnonblocking(c->db(), 1);
            lock.lock();
            if (PQstatus(c->db()) != CONNECTION_OK) {
                openError_ = PQerrorMessage(c->db());
                idle_.push_back(c);
                given_.notify_one();
                return nullptr;
            }
        }
        c->SetDeadline(deadline);
        return c;
    }

    // A broken connection is closed here, out of the lock: it makes room for a new one.
    void Give(PostgresConnection* c) {
        std::unique_ptr<PostgresConnection> closed;
        std::lock_guard<std::mutex> lock(mutex_);
        if (c->Broken()) {
            for (auto it = open_.begin(); it != open_.end(); ++it) {
                if (it->get() != c) continue;
                closed = std::move(*it);
                open_.erase(it);
                break;
            }
        } else {
            idle_.push_back(c);
        }
        given_.notify_one();
    }

    std::string LastOpenError() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return openError_;
    }

    std::string uri_;
    mutable std::mutex mutex_;
    std::condition_variable given_;
    std::vector<std::unique_ptr<PostgresConnection>> open_;
    std::vector<PostgresConnection*> idle_;
    size_t opening_ = 0;
    std::string openError_;
};

}  // namespace

std::unique_ptr<ReportStore> OpenPostgresStore(const std::string& uri, std::string* error) {
    std::unique_ptr<ReportStore> store = OpenStore(std::make_unique<PostgresDatabase>(uri), error);
    if (!store) *error = "PostgreSQL: " + *error;
    return store;
}

}  // namespace zkexhand
