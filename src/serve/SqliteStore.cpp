#include "serve/SqliteStore.h"

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "serve/StoreSql.h"

namespace zkexhand {

namespace {

// A statement, finalized when it goes out of scope.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) {
        ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return ok_; }
    // Makes a statement that ran ready to run again, with new values.
    void Reset() { sqlite3_reset(stmt_); }
    // Binds "$n" (a named parameter to SQLite), when the statement has it.
    void Bind(int n, const std::string& text) {
        const int index = Index(n);
        if (index > 0)
            sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void Bind(int n, int64_t value) {
        const int index = Index(n);
        if (index > 0) sqlite3_bind_int64(stmt_, index, value);
    }
    void BindBlob(int n, const std::string& bytes) {
        const int index = Index(n);
        if (index > 0)
            sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    int Step() { return sqlite3_step(stmt_); }
    std::string Text(int column) const {
        const unsigned char* text = sqlite3_column_text(stmt_, column);
        return text == nullptr ? std::string()
                               : std::string(reinterpret_cast<const char*>(text),
                                             static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    std::string Blob(int column) const {
        const void* blob = sqlite3_column_blob(stmt_, column);
        return blob == nullptr ? std::string()
                               : std::string(static_cast<const char*>(blob),
                                             static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    int Columns() const { return sqlite3_column_count(stmt_); }

  private:
    int Index(int n) const { return sqlite3_bind_parameter_index(stmt_, ("$" + std::to_string(n)).c_str()); }
    sqlite3_stmt* stmt_ = nullptr;
    bool ok_ = false;
};

bool Exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void BindFilter(Statement* statement, const BucketFilter& filter) {
    statement->Bind(1, filter.version);
    statement->Bind(2, filter.module);
    statement->Bind(3, filter.since);
    statement->Bind(4, filter.until);
    statement->Bind(5, LikePattern(filter.text));
    statement->Bind(6, filter.os);
}

// Sets the summary of each bucket from its reports.
bool Recount(sqlite3* db, const std::set<std::string>& buckets) {
    for (const std::string& bucket : buckets) {
        Statement recount(db, kRecountBucket);
        if (!recount.ok()) return false;
        recount.Bind(1, bucket);
        if (recount.Step() != SQLITE_DONE) return false;
    }
    return true;
}

// Creates the schema or checks the one there; false when it is newer than this program's.
bool Migrate(sqlite3* db, std::string* error) {
    if (!Exec(db, "BEGIN IMMEDIATE")) {
        *error = sqlite3_errmsg(db);
        return false;
    }
    bool ok = true;
    for (const char* sql : kSchemaV1) ok = ok && Exec(db, sql);
    int64_t version = 0;
    if (ok) {
        Statement select(db, kSelectVersion);
        ok = select.ok() && select.Step() == SQLITE_ROW;
        if (ok) version = select.Int(0);
    }
    if (ok && version > kSchemaVersion) {
        Exec(db, "ROLLBACK");
        *error = "the database's schema is version " + std::to_string(version) + ", newer than this zke's " +
                 std::to_string(kSchemaVersion);
        return false;
    }
    if (ok && version < 2) {
        for (const char* sql : kSchemaV2) ok = ok && Exec(db, sql);
        std::set<std::string> buckets;
        Statement all(db, kSelectAllBuckets);
        ok = ok && all.ok();
        while (ok && all.Step() == SQLITE_ROW) buckets.insert(all.Text(0));
        ok = ok && Recount(db, buckets);
    }
    if (ok && version < kSchemaVersion) {
        Statement insert(db, kInsertVersion);
        insert.Bind(1, static_cast<int64_t>(kSchemaVersion));
        ok = insert.ok() && insert.Step() == SQLITE_DONE;
    }
    if (!ok || !Exec(db, "COMMIT")) {
        *error = sqlite3_errmsg(db);
        Exec(db, "ROLLBACK");
        return false;
    }
    return true;
}

class SqliteStore : public ReportStore {
  public:
    SqliteStore(sqlite3* writer, sqlite3* reader) : writer_(writer), reader_(reader) {
        thread_ = std::thread([this] { WriteLoop(); });
    }
    ~SqliteStore() override {
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        thread_.join();
        insertReport_.reset();
        countReport_.reset();
        sqlite3_close(reader_);
        sqlite3_close(writer_);
    }

    Insert Add(const StoredReport& report) override {
        Pending pending{&report, {}};
        std::future<Insert> result = pending.done.get_future();
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            queue_.push_back(&pending);
        }
        queued_.notify_one();
        return result.get();
    }

    bool Buckets(const BucketFilter& filter, std::vector<BucketRow>* buckets) override {
        std::lock_guard<std::mutex> lock(readMutex_);
        buckets->clear();
        Statement select(reader_, kSelectBuckets);
        if (!select.ok()) return Failed(reader_);
        BindFilter(&select, filter);
        int step;
        while ((step = select.Step()) == SQLITE_ROW) {
            buckets->push_back({select.Text(0),
                                select.Text(1),
                                select.Text(2),
                                select.Int(3),
                                select.Text(4),
                                select.Text(5),
                                {},
                                select.Text(6),
                                select.Text(7)});
        }
        if (step != SQLITE_DONE) return Failed(reader_);
        Statement versions(reader_, kSelectBucketVersions);
        if (!versions.ok()) return Failed(reader_);
        BindFilter(&versions, filter);
        std::map<std::string, std::vector<std::string>> byBucket;
        while ((step = versions.Step()) == SQLITE_ROW) byBucket[versions.Text(0)].push_back(versions.Text(1));
        if (step != SQLITE_DONE) return Failed(reader_);
        for (BucketRow& row : *buckets) row.versions = byBucket[row.id];
        return true;
    }

    bool Bucket(const std::string& id, BucketRow* row, std::vector<BucketReport>* reports) override {
        std::lock_guard<std::mutex> lock(readMutex_);
        *row = BucketRow{};
        reports->clear();
        Statement select(reader_, kSelectBucket);
        if (!select.ok()) return Failed(reader_);
        select.Bind(1, id);
        const int step = select.Step();
        if (step == SQLITE_DONE) return true;
        if (step != SQLITE_ROW) return Failed(reader_);
        row->id = select.Text(0);
        row->signature = select.Text(1);
        row->cause = select.Text(2);
        Statement list(reader_, kSelectBucketReports);
        if (!list.ok()) return Failed(reader_);
        list.Bind(1, id);
        int next;
        while ((next = list.Step()) == SQLITE_ROW)
            reports->push_back({list.Text(0), list.Text(1), list.Text(2)});
        if (next != SQLITE_DONE) return Failed(reader_);
        row->count = static_cast<int64_t>(reports->size());
        return true;
    }

    bool Text(const std::string& id, bool* found, std::string* compressed) override {
        std::lock_guard<std::mutex> lock(readMutex_);
        Statement select(reader_, kSelectText);
        if (!select.ok()) return Failed(reader_);
        select.Bind(1, id);
        const int step = select.Step();
        *found = step == SQLITE_ROW;
        if (step != SQLITE_ROW && step != SQLITE_DONE) return Failed(reader_);
        *compressed = *found ? select.Blob(0) : std::string();
        return true;
    }

    bool Healthy() override {
        std::lock_guard<std::mutex> lock(readMutex_);
        Statement select(reader_, kHealth);
        return select.ok() && select.Step() == SQLITE_ROW;
    }

    bool Select(const std::string& sql, const std::vector<std::string>& params, QueryRows* rows) override {
        std::lock_guard<std::mutex> lock(readMutex_);
        rows->clear();
        Statement select(reader_, sql.c_str());
        if (!select.ok()) return Failed(reader_);
        for (size_t i = 0; i < params.size(); ++i) select.Bind(static_cast<int>(i + 1), params[i]);
        int step;
        while ((step = select.Step()) == SQLITE_ROW) {
            std::vector<std::string>& row = rows->emplace_back();
            for (int c = 0; c < select.Columns(); ++c) row.push_back(select.Text(c));
        }
        return step == SQLITE_DONE || Failed(reader_);
    }

    bool Prune(int64_t receivedBefore, int64_t* pruned) override {
        std::lock_guard<std::mutex> lock(writeMutex_);
        Statement update(writer_, kPrune);
        if (!update.ok()) return Failed(writer_);
        update.Bind(1, receivedBefore);
        if (update.Step() != SQLITE_DONE) return Failed(writer_);
        *pruned = sqlite3_changes(writer_);
        return true;
    }

    bool Texts(const std::string& after, size_t limit, std::vector<StoredText>* texts) override {
        std::lock_guard<std::mutex> lock(readMutex_);
        texts->clear();
        Statement select(reader_, kSelectTexts);
        if (!select.ok()) return Failed(reader_);
        select.Bind(1, after);
        select.Bind(2, static_cast<int64_t>(limit));
        int step;
        while ((step = select.Step()) == SQLITE_ROW)
            texts->push_back({select.Text(0), select.Text(1), select.Blob(2)});
        return step == SQLITE_DONE || Failed(reader_);
    }

    bool Regroup(const std::vector<StoredReport>& reports, int64_t* moved) override {
        std::lock_guard<std::mutex> lock(writeMutex_);
        *moved = 0;
        bool ok = Exec(writer_, "BEGIN IMMEDIATE");
        std::set<std::string> touched;  // the buckets reports leave or join
        if (ok && !reports.empty()) {
            Statement from(writer_, SelectBucketsOf(reports.size()).c_str());
            ok = from.ok();
            for (size_t i = 0; ok && i < reports.size(); ++i) from.Bind(static_cast<int>(i + 1), reports[i].id);
            int step = SQLITE_ROW;
            while (ok && (step = from.Step()) == SQLITE_ROW) touched.insert(from.Text(0));
            ok = ok && step == SQLITE_DONE;
        }
        for (size_t i = 0; ok && i < reports.size(); ++i) {
            const StoredReport& r = reports[i];
            Statement update(writer_, kMoveReport);
            ok = InsertBucket(r) && update.ok();
            if (!ok) break;
            update.Bind(1, r.id);
            update.Bind(2, r.bucket);
            update.Bind(3, r.cause);
            update.Bind(4, r.frames);
            ok = update.Step() == SQLITE_DONE;
            if (ok && sqlite3_changes(writer_) == 1) {
                ++*moved;
                touched.insert(r.bucket);
            }
        }
        ok = ok && Recount(writer_, touched);
        if (!ok || !Exec(writer_, "COMMIT")) {
            Failed(writer_);
            Exec(writer_, "ROLLBACK");
            *moved = 0;
            return false;
        }
        return true;
    }

    std::string LastError() const override {
        std::lock_guard<std::mutex> lock(errorMutex_);
        return error_;
    }

  private:
    struct Pending {
        const StoredReport* report;
        std::promise<Insert> done;
    };
    // The most reports one transaction takes.
    static constexpr size_t kBatch = 256;

    bool Failed(sqlite3* db) {
        std::lock_guard<std::mutex> lock(errorMutex_);
        error_ = sqlite3_errmsg(db);
        return false;
    }

    // The row of the report's bucket, unless it is there.
    bool InsertBucket(const StoredReport& r) {
        Statement bucket(writer_, kInsertBucket);
        if (!bucket.ok()) return false;
        bucket.Bind(1, r.bucket);
        bucket.Bind(2, r.signature);
        bucket.Bind(3, r.cause);
        return bucket.Step() == SQLITE_DONE;
    }

    // One of the writer's statements, prepared when first used (again after a failed prepare).
    Statement* Prepared(std::unique_ptr<Statement>* statement, const char* sql) {
        if (!*statement || !(*statement)->ok()) *statement = std::make_unique<Statement>(writer_, sql);
        if (!(*statement)->ok()) return nullptr;
        (*statement)->Reset();
        return statement->get();
    }

    bool InsertOne(const StoredReport& r, bool* added) {
        Statement* insertStatement = Prepared(&insertReport_, kInsertReport);
        Statement* countStatement = Prepared(&countReport_, kCountReport);
        if (insertStatement == nullptr || countStatement == nullptr) return false;
        Statement& insert = *insertStatement;
        const std::string* texts[] = {&r.id,        &r.bucket, nullptr,    &r.timeLocal,  &r.code,
                                      &r.exception, &r.module, &r.address, &r.mainModule, &r.version,
                                      &r.os,        &r.cause,  &r.frames};
        for (int i = 0; i < 13; ++i) {
            if (texts[i] != nullptr) insert.Bind(i + 1, *texts[i]);
        }
        insert.Bind(3, r.received);
        insert.Bind(14, r.size);
        insert.BindBlob(15, r.compressed);
        if (insert.Step() != SQLITE_DONE) return false;
        *added = sqlite3_changes(writer_) == 1;
        if (!*added) return true;
        Statement& count = *countStatement;
        count.Bind(1, r.bucket);
        count.Bind(2, r.signature);
        count.Bind(3, r.cause);
        count.Bind(4, r.received);
        count.Bind(5, r.timeLocal);
        count.Bind(6, r.mainModule);
        count.Bind(7, r.version);
        return count.Step() == SQLITE_DONE;
    }

    // Commits one batch; every report of it then answers, all failed when the commit did.
    void WriteBatch(std::vector<Pending*>& batch) {
        std::lock_guard<std::mutex> lock(writeMutex_);
        std::vector<Insert> results(batch.size(), Insert::kUnavailable);
        bool ok = Exec(writer_, "BEGIN IMMEDIATE");
        for (size_t i = 0; ok && i < batch.size(); ++i) {
            bool added = false;
            ok = InsertOne(*batch[i]->report, &added);
            results[i] = added ? Insert::kNew : Insert::kExisting;
        }
        if (!ok || !Exec(writer_, "COMMIT")) {
            Failed(writer_);
            Exec(writer_, "ROLLBACK");
            results.assign(batch.size(), Insert::kUnavailable);
        }
        for (size_t i = 0; i < batch.size(); ++i) batch[i]->done.set_value(results[i]);
    }

    void WriteLoop() {
        std::unique_lock<std::mutex> lock(queueMutex_);
        for (;;) {
            queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::vector<Pending*> batch;
            while (!queue_.empty() && batch.size() < kBatch) {
                batch.push_back(queue_.front());
                queue_.pop_front();
            }
            lock.unlock();
            WriteBatch(batch);
            lock.lock();
        }
    }

    sqlite3* writer_;
    sqlite3* reader_;
    // The writer thread's statements, prepared once: preparing them for each report was about a
    // fifth of the writer's processor time, and the one writer is what every report waits for.
    std::unique_ptr<Statement> insertReport_, countReport_;
    std::mutex readMutex_, writeMutex_, queueMutex_;
    mutable std::mutex errorMutex_;
    std::string error_;
    std::condition_variable queued_;
    std::deque<Pending*> queue_;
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
    // NORMAL in WAL mode: a commit survives a crash of the process; only a power cut can lose
    // the last transactions, never the file's integrity.
    if (!Exec(db, "PRAGMA journal_mode=WAL") || !Exec(db, "PRAGMA synchronous=NORMAL")) {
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
    if (!Migrate(writer, error)) {
        *error = path + ": " + *error;
        sqlite3_close(writer);
        return nullptr;
    }
    sqlite3* reader = OpenConnection(path, error);
    if (reader == nullptr) {
        sqlite3_close(writer);
        return nullptr;
    }
    return std::make_unique<SqliteStore>(writer, reader);
}

}  // namespace zkexhand
