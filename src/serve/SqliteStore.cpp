#include "serve/SqliteStore.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "serve/StoreDatabase.h"
#include "serve/StoreSql.h"

namespace zkexhand {

namespace {

class SqliteRow : public SqlRow {
  public:
    explicit SqliteRow(sqlite3_stmt* stmt) : stmt_(stmt) {}
    std::string Text(int column) const override {
        const bool blob = sqlite3_column_type(stmt_, column) == SQLITE_BLOB;
        const void* bytes = blob ? sqlite3_column_blob(stmt_, column) : sqlite3_column_text(stmt_, column);
        return bytes == nullptr ? std::string()
                                : std::string(static_cast<const char*>(bytes),
                                              static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    int64_t Number(int column) const override { return sqlite3_column_int64(stmt_, column); }

  private:
    sqlite3_stmt* stmt_;
};

// One connection and its statements, each prepared once: preparing the writer's for each
// report was about a fifth of its processor time, and the one writer is what every report
// waits for.
class SqliteConnection : public SqlConnection {
  public:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    ~SqliteConnection() override {
        Forget();
        sqlite3_close(db_);
    }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    bool Begin() override { return Run("BEGIN IMMEDIATE"); }
    // An I/O error or a full disk has rolled the transaction back already.
    void Rollback() override {
        if (!sqlite3_get_autocommit(db_)) Run("ROLLBACK");
    }
    std::string Error() const override { return error_; }

  private:
    bool Execute(const char* sql, const SqlValues& values, const SqlRowSink& row, int64_t* changed) override {
        sqlite3_stmt* stmt = Prepared(sql);
        if (stmt == nullptr) return Failed();
        // "$n" is a named parameter to SQLite; a statement without one is given none. The values
        // outlive the statement's run, which the reset below ends.
        for (size_t i = 0; i < values.size(); ++i) {
            const int index = sqlite3_bind_parameter_index(stmt, ("$" + std::to_string(i + 1)).c_str());
            if (index > 0) Bind(stmt, index, values[i]);
        }
        const SqliteRow result(stmt);
        int step;
        while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (row) row(result);
        }
        const bool ok = step == SQLITE_DONE || Failed();
        if (ok && changed != nullptr) *changed = sqlite3_changes(db_);
        // A statement left stepped would hold its read transaction open, and with it the WAL.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return ok;
    }

    // The store's statements are a few constants and lists as long as a page; past this many,
    // the prepared ones are forgotten and prepared again as they come.
    static constexpr size_t kKept = 64;

    static void Bind(sqlite3_stmt* stmt, int index, const SqlValue& value) {
        if (const std::string* text = std::get_if<std::string>(&value))
            sqlite3_bind_text(stmt, index, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
        else if (const int64_t* number = std::get_if<int64_t>(&value))
            sqlite3_bind_int64(stmt, index, *number);
        else if (const SqlBytes* bytes = std::get_if<SqlBytes>(&value))
            sqlite3_bind_blob(stmt, index, bytes->bytes.data(), static_cast<int>(bytes->bytes.size()),
                              SQLITE_STATIC);
    }

    sqlite3_stmt* Prepared(const char* sql) {
        const auto found = statements_.find(sql);
        if (found != statements_.end()) return found->second;
        if (statements_.size() >= kKept) Forget();
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
        statements_.emplace(sql, stmt);
        return stmt;
    }

    void Forget() {
        for (const auto& statement : statements_) sqlite3_finalize(statement.second);
        statements_.clear();
    }

    bool Failed() {
        error_ = sqlite3_errmsg(db_);
        return false;
    }

    sqlite3* db_;
    std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
    std::string error_;
};

// A lock whose wait has a bound, of a mutex and a condition: std::timed_mutex waits with
// pthread_mutex_clocklock, which the thread sanitizer does not follow.
class BoundedLock {
  public:
    // Holds the lock while it lives, once it was had within the bound (Held()); without one,
    // once it comes free.
    class Hold {
      public:
        Hold(BoundedLock& lock, std::chrono::milliseconds bound) : lock_(lock) { held_ = lock.Take(&bound); }
        explicit Hold(BoundedLock& lock) : lock_(lock) { held_ = lock.Take(nullptr); }
        ~Hold() {
            if (held_) lock_.Give();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        bool Held() const { return held_; }

      private:
        BoundedLock& lock_;
        bool held_;
    };

  private:
    bool Take(const std::chrono::milliseconds* bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto free = [this] { return !taken_; };
        if (bound == nullptr)
            free_.wait(lock, free);
        else if (!free_.wait_for(lock, *bound, free))
            return false;
        taken_ = true;
        return true;
    }
    void Give() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            taken_ = false;
        }
        free_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable free_;
    bool taken_ = false;
};

// WAL, one writer thread that takes the reports waiting and commits them in one transaction,
// readers on a connection of their own.
class SqliteDatabase : public StoreDatabase {
  public:
    SqliteDatabase(sqlite3* writer, sqlite3* reader)
        : writer_(std::make_unique<SqliteConnection>(writer)),
          reader_(std::make_unique<SqliteConnection>(reader)) {
        thread_ = std::thread([this] { WriteLoop(); });
    }
    ~SqliteDatabase() override {
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        thread_.join();
    }

    bool Read(const SqlWork& work, std::string* error) override {
        const BoundedLock::Hold lock(readLock_, kCallBound);
        return lock.Held() ? Done(work, *reader_, error) : Late(error);
    }

    bool Write(const SqlWork& work, std::string* error) override {
        const BoundedLock::Hold lock(writeLock_, kCallBound);
        return lock.Held() ? Done(work, *writer_, error) : Late(error);
    }

    // The report waits in the queue at most the bound; one the writer has not committed by then
    // is answered as not kept, though the writer may still commit it later (a sender that sends
    // it again then finds it there).
    ReportStore::Insert Add(const StoredReport& r, const std::string& compressed, HeldReport* held,
                            std::string* error) override {
        auto pending = std::make_shared<Pending>();
        // Its own copy, for a writer that outlives the caller's wait; the text goes in compressed.
        pending->report = r;
        pending->report.text.clear();
        pending->textSize = static_cast<int64_t>(r.text.size());
        pending->compressed = compressed;
        std::future<ReportStore::Insert> result = pending->done.get_future();
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            queue_.push_back(pending);
        }
        queued_.notify_one();
        if (result.wait_for(kCallBound) != std::future_status::ready) {
            Late(error);
            return ReportStore::Insert::kUnavailable;
        }
        const ReportStore::Insert inserted = result.get();
        *error = pending->error;
        *held = pending->held;
        return inserted;
    }

  private:
    // Owned by the queue and the caller both: a caller that stops waiting leaves it to the writer.
    struct Pending {
        StoredReport report;  // without its text, which is in compressed
        int64_t textSize = 0;
        std::string compressed;
        HeldReport held;    // set before done
        std::string error;  // set before done
        std::promise<ReportStore::Insert> done;
    };
    // The longest a call waits for the one writer or reader; the busy timeout below is the
    // bound inside a statement.
    static constexpr std::chrono::milliseconds kCallBound{8000};

    static bool Late(std::string* error) {
        *error = "the database did not answer within " + std::to_string(kCallBound.count() / 1000) + " s";
        return false;
    }
    // The most reports one transaction takes.
    static constexpr size_t kBatch = 256;

    static bool Done(const SqlWork& work, SqlConnection& c, std::string* error) {
        if (work(c)) return true;
        *error = c.Error();
        return false;
    }

    bool InsertOne(Pending& pending, ReportStore::Insert* result) {
        const StoredReport& r = pending.report;
        const ReportInsert insert = [&](const StoredReport& a, int64_t* changed) {
            return writer_->Run(kInsertReport, ReportValues(a, pending.compressed, pending.textSize), {},
                                changed) &&
                   (*changed == 0 ||
                    (writer_->Run(kCountReport,
                                  {a.bucket, a.signature, a.cause, a.received, a.timeLocal, a.mainModule,
                                   a.version, VersionKey(a.version), a.id},
                                  CountedRow(a, &pending.held)) &&
                     (!pending.held.first ||
                      EnqueueEvent(*writer_, kAlertNew, pending.held.bucket, 0, a.received, 0)) &&
                     (!pending.held.regressed || EnqueueEvent(*writer_, kAlertRegressed, pending.held.bucket,
                                                              a.received, a.received, 0))));
        };
        int64_t changed = 0;
        if (!insert(r, &changed)) return false;
        if (changed == 0) return SettleHeld(*writer_, r, insert, result, &pending.held);
        *result = ReportStore::Insert::kNew;
        pending.held.id = r.id;
        pending.held.cut = r.cut;
        return true;
    }

    // Commits one batch; every report of it then answers, all failed when the commit did.
    void WriteBatch(std::vector<std::shared_ptr<Pending>>& batch) {
        // As long as the work before it, whose statements the busy timeout bounds.
        const BoundedLock::Hold lock(writeLock_);
        std::vector<ReportStore::Insert> results(batch.size(), ReportStore::Insert::kUnavailable);
        const bool ok = InTransaction(*writer_, [&] {
            for (size_t i = 0; i < batch.size(); ++i) {
                if (!InsertOne(*batch[i], &results[i])) return false;
            }
            return true;
        });
        for (size_t i = 0; i < batch.size(); ++i) {
            if (!ok) batch[i]->error = writer_->Error();
            batch[i]->done.set_value(ok ? results[i] : ReportStore::Insert::kUnavailable);
        }
    }

    void WriteLoop() {
        std::unique_lock<std::mutex> lock(queueMutex_);
        for (;;) {
            queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::vector<std::shared_ptr<Pending>> batch;
            while (!queue_.empty() && batch.size() < kBatch) {
                batch.push_back(queue_.front());
                queue_.pop_front();
            }
            lock.unlock();
            WriteBatch(batch);
            lock.lock();
        }
    }

    std::unique_ptr<SqliteConnection> writer_, reader_;
    BoundedLock readLock_, writeLock_;
    std::mutex queueMutex_;
    std::condition_variable queued_;
    std::deque<std::shared_ptr<Pending>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

sqlite3* OpenConnection(const std::string& path, std::string* error) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        *error = path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot be opened");
        sqlite3_close(db);
        return nullptr;
    }
    // A writer waits for the other process's writer a bounded time, then the request fails.
    sqlite3_busy_timeout(db, 5000);
    // FULL: the WAL is synced at every commit, so a report answered as kept survives a power
    // cut too (NORMAL would lose the last transactions, though never the file's integrity).
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = path + ": " + sqlite3_errmsg(db);
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

}  // namespace

std::unique_ptr<ReportStore> OpenSqliteStore(const std::string& path, std::string* error) {
    sqlite3* writer = OpenConnection(path, error);
    if (writer == nullptr) return nullptr;
    sqlite3* reader = OpenConnection(path, error);
    if (reader == nullptr) {
        sqlite3_close(writer);
        return nullptr;
    }
    std::unique_ptr<ReportStore> store = OpenStore(std::make_unique<SqliteDatabase>(writer, reader), error);
    if (!store) *error = path + ": " + *error;
    return store;
}

}  // namespace zkexhand
