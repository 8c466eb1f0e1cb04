#include "serve/ReportStore.h"

#include <atomic>
#include <iterator>
#include <map>
#include <set>

#include "serve/AnnotationColumn.h"
#include "serve/PostgresStore.h"
#include "serve/SqliteStore.h"
#include "serve/StoreDatabase.h"
#include "serve/StoreSql.h"
#include "triage/Gzip.h"

namespace zkexhand {

namespace {

// The filter's annotation was checked where it came in; one without ':' matches nothing here
// ("!%" is the column "%", which no column is).
SqlValues FilterValues(const BucketFilter& filter) {
    std::string annotation;
    if (!AnnotationPattern(filter.annotation, &annotation)) annotation = "!%";
    return {filter.version,           filter.module, filter.since, filter.until,
            LikePattern(filter.text), filter.os,     annotation};
}

// Every row's first column.
SqlRowSink FirstColumn(std::vector<std::string>* values) {
    return [values](const SqlRow& row) { values->push_back(row.Text(0)); };
}

// Sets the summary of each bucket from its reports.
bool Recount(SqlConnection& c, const std::set<std::string>& buckets) {
    for (const std::string& bucket : buckets) {
        if (!c.Run(kRecountBucket, {bucket})) return false;
    }
    return true;
}

// The schema's steps from the version there; false with *newer when that is above this program's.
// A database that held an older version stays below kSignaturesVersion until it is regrouped.
bool MigrateFrom(SqlConnection& c, bool* newer, int64_t* version) {
    for (const char* sql : kSchemaV1) {
        if (!c.Run(sql)) return false;
    }
    if (!c.Run(kHealthTable)) return false;
    if (!c.Run(kSelectVersion, {}, [&](const SqlRow& row) { *version = row.Number(0); })) return false;
    if (*version > kSchemaVersion) {
        *newer = true;
        return false;
    }
    if (*version < 2) {
        for (const char* sql : kSchemaV2) {
            if (!c.Run(sql)) return false;
        }
        std::vector<std::string> buckets;
        if (!c.Run(kSelectAllBuckets, {}, FirstColumn(&buckets)) ||
            !Recount(c, std::set<std::string>(buckets.begin(), buckets.end())))
            return false;
    }
    if (*version < 3) {
        for (const char* sql : kSchemaV3) {
            if (!c.Run(sql)) return false;
        }
    }
    if (*version < 4) {
        for (const char* sql : kSchemaV4) {
            if (!c.Run(sql)) return false;
        }
    }
    if (*version < 8) {
        for (const char* sql : kSchemaV8) {
            if (!c.Run(sql)) return false;
        }
    }
    if (*version == 0) return c.Run(kInsertVersion, {int64_t{kSchemaVersion}});
    // Signed by older rules: the version stays 4 until they are regrouped. The steps after
    // kSignaturesVersion then run again at the next start, making nothing twice (IF NOT
    // EXISTS), and that start records the version.
    if (*version < kSignaturesVersion) return *version >= 4 || c.Run(kInsertVersion, {int64_t{4}});
    return *version >= kSchemaVersion || c.Run(kInsertVersion, {int64_t{kSchemaVersion}});
}

BucketRow SummaryRow(const SqlRow& row) {
    BucketRow bucket;
    bucket.id = row.Text(0);
    bucket.signature = row.Text(1);
    bucket.cause = row.Text(2);
    bucket.count = row.Number(3);
    bucket.firstLocal = row.Text(4);
    bucket.lastLocal = row.Text(5);
    bucket.firstMainModule = row.Text(6);
    bucket.firstVersion = row.Text(7);
    return bucket;
}

// The distinct values of a column of reports, where the condition holds ($1 its value).
bool Distinct(SqlConnection& c, const char* column, std::vector<std::string>* values, const char* where = "",
              const SqlValues& bound = {}) {
    return c.Run(SelectDistinct(column, where).c_str(), bound, FirstColumn(values));
}

}  // namespace

bool InTransaction(SqlConnection& c, const std::function<bool()>& work) {
    if (!c.Begin()) return false;
    if (work() && c.Run("COMMIT")) return true;
    c.Rollback();
    return false;
}

SqlValues ReportValues(const StoredReport& r, const std::string& compressed, int64_t textSize) {
    return {r.id,     r.bucket,  r.received,           r.timeLocal,    r.code,  r.exception,
            r.module, r.address, r.mainModule,         r.version,      r.os,    r.cause,
            r.frames, textSize,  SqlBytes{compressed}, int64_t{r.cut}, r.crash, r.annotations};
}

bool SettleHeld(SqlConnection& c, const StoredReport& r, const ReportInsert& insert,
                ReportStore::Insert* result, HeldReport* held) {
    const auto select = [&] {
        *held = HeldReport{};
        return c.Run(kSelectHeld, {r.id, r.crash}, [&](const SqlRow& row) {
            *held = {row.Text(0), row.Text(1), row.Number(2) != 0};
        });
    };
    *result = ReportStore::Insert::kExisting;
    if (!select()) return false;
    // Sent again, or a cut copy of a crash held: the copy held stays.
    if (!held->id.empty() && (held->id == r.id || r.cut)) return true;
    StoredReport placed;
    const StoredReport* added = &r;
    if (held->id.empty()) {
        // The copy it met is gone meanwhile: the report takes the place it left.
    } else if (held->cut) {
        // A whole copy takes the place of the cut one.
        if (!c.Run(kRemoveReport, {held->id}) || !Recount(c, {held->bucket})) return false;
    } else {
        // Two whole reports whose heads say the same (two crashes alike to the millisecond on
        // two machines): both are kept, the later one without the key.
        placed = r;
        placed.crash.clear();
        added = &placed;
    }
    int64_t changed = 0;
    if (!insert(*added, &changed)) return false;
    if (changed == 0) return select();  // another copy took the place first
    *result = ReportStore::Insert::kNew;
    *held = {r.id, r.bucket, r.cut};
    return true;
}

ReportStore::ReportStore(std::unique_ptr<StoreDatabase> database) : database_(std::move(database)) {}

ReportStore::~ReportStore() = default;

bool ReportStore::Failed(const std::string& error) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    error_ = error;
    return false;
}

bool ReportStore::Read(const SqlWork& work) {
    std::string error;
    return database_->Read(work, &error) || Failed(error);
}

bool ReportStore::Write(const SqlWork& work) {
    std::string error;
    const bool ok = database_->Write(work, &error);
    NoteWrite(ok, error);
    return ok || Failed(error);
}

void ReportStore::SetHealthLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    healthLog_ = std::move(log);
}

void ReportStore::NoteWrite(bool ok, const std::string& error) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (ok == writable_) return;
    writable_ = ok;
    if (healthLog_)
        healthLog_(ok ? "the database takes writes again" : "the database takes no writes: " + error);
}

std::string ReportStore::LastError() const {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return error_;
}

bool ReportStore::Migrate(std::string* error) {
    bool newer = false;
    int64_t version = 0;
    if (database_->Write(
            [&](SqlConnection& c) {
                return InTransaction(c, [&] { return c.LockSchema() && MigrateFrom(c, &newer, &version); });
            },
            error)) {
        olderSignatures_ = version != 0 && version < kSignaturesVersion;
        return true;
    }
    if (newer)
        *error = "the database's schema is version " + std::to_string(version) + ", newer than this zke's " +
                 std::to_string(kSchemaVersion);
    return false;
}

bool ReportStore::SignaturesCurrent(std::string* error) {
    if (!olderSignatures_) return true;
    if (!database_->Write(
            [](SqlConnection& c) { return c.Run(kInsertVersion, {int64_t{kSignaturesVersion}}); }, error))
        return false;
    olderSignatures_ = false;
    return true;
}

// Compressed by the caller's thread, so that a writer that takes reports one at a time spends
// its time on the database only.
ReportStore::Insert ReportStore::Add(const StoredReport& report, HeldReport* held) {
    std::string error;
    HeldReport ignored;
    const Insert result = database_->Add(report, DeflateBytes(report.text), held ? held : &ignored, &error);
    NoteWrite(result != Insert::kUnavailable, error);
    if (result == Insert::kUnavailable) Failed(error);
    return result;
}

bool ReportStore::Buckets(const BucketFilter& filter, std::vector<BucketRow>* buckets) {
    buckets->clear();
    std::map<std::string, std::vector<std::string>> versions;
    const SqlValues values = FilterValues(filter);
    const SqlRowSink bucket = [&](const SqlRow& row) { buckets->push_back(SummaryRow(row)); };
    const SqlRowSink version = [&](const SqlRow& row) { versions[row.Text(0)].push_back(row.Text(1)); };
    if (!Read([&](SqlConnection& c) {
            return c.Run(kSelectBuckets, values, bucket) && c.Run(kSelectBucketVersions, values, version);
        }))
        return false;
    for (BucketRow& row : *buckets) row.versions = std::move(versions[row.id]);
    return true;
}

bool ReportStore::LargestBuckets(size_t offset, size_t limit, std::vector<BucketRow>* buckets,
                                 BucketTotals* totals) {
    buckets->clear();
    *totals = BucketTotals{};
    const SqlRowSink count = [&](const SqlRow& row) {
        totals->buckets = static_cast<size_t>(row.Number(0));
        totals->reports = row.Number(1);
    };
    const SqlRowSink bucket = [&](const SqlRow& row) { buckets->push_back(SummaryRow(row)); };
    const SqlValues page = {static_cast<int64_t>(limit), static_cast<int64_t>(offset)};
    return Read([&](SqlConnection& c) {
        return c.Run(kCountBuckets, {}, count) && c.Run(kSelectLargestBuckets, page, bucket);
    });
}

bool ReportStore::Bucket(const std::string& id, BucketRow* row, std::vector<BucketReport>* reports) {
    *row = BucketRow{};
    reports->clear();
    const SqlRowSink bucket = [&](const SqlRow& found) {
        row->id = found.Text(0);
        row->signature = found.Text(1);
        row->cause = found.Text(2);
    };
    const SqlRowSink report = [&](const SqlRow& found) {
        reports->push_back(
            {found.Text(0), found.Text(1), found.Text(2), found.Number(3) != 0, found.Text(4)});
    };
    if (!Read([&](SqlConnection& c) {
            return c.Run(kSelectBucket, {id}, bucket) &&
                   (row->id.empty() || c.Run(kSelectBucketReports, {id}, report));
        }))
        return false;
    row->count = static_cast<int64_t>(reports->size());
    return true;
}

bool ReportStore::BucketDays(const BucketFilter& filter, const std::vector<std::string>& buckets,
                             std::vector<BucketDay>* days) {
    days->clear();
    if (buckets.empty()) return true;
    SqlValues values = FilterValues(filter);
    values.insert(values.end(), buckets.begin(), buckets.end());
    const std::string sql = WithList(kSelectBucketDays, kFilterParameters + 1, buckets.size(), kGroupByDay);
    return Read([&](SqlConnection& c) {
        return c.Run(sql.c_str(), values, [&](const SqlRow& row) {
            days->push_back({row.Text(0), row.Text(1), row.Text(2), row.Number(3)});
        });
    });
}

bool ReportStore::Choices(FilterChoices* choices) {
    *choices = FilterChoices{};
    return Read([&](SqlConnection& c) {
        std::vector<std::string> mains;
        if (!Distinct(c, "main_module", &mains)) return false;
        for (const std::string& main : mains) {
            std::vector<std::string> versions;
            if (!Distinct(c, "version", &versions, "r.main_module = $1", {main})) return false;
            for (std::string& version : versions)
                choices->mainVersions.emplace_back(main, std::move(version));
        }
        return Distinct(c, "module", &choices->modules) && Distinct(c, "os", &choices->systems);
    });
}

// Inflated after the database is given back: the reading connection is shared.
bool ReportStore::Report(const std::string& id, StoredReport* report, TextState* state) {
    *report = StoredReport{};
    bool found = false;
    std::string compressed;
    if (!Read([&](SqlConnection& c) {
            return c.Run(kSelectReport, {id}, [&](const SqlRow& row) {
                found = true;
                std::string* texts[] = {&report->id,
                                        &report->bucket,
                                        nullptr,
                                        &report->timeLocal,
                                        &report->code,
                                        &report->exception,
                                        &report->module,
                                        &report->address,
                                        &report->mainModule,
                                        &report->version,
                                        &report->os,
                                        &report->cause,
                                        &report->frames,
                                        nullptr,
                                        &compressed,
                                        nullptr,
                                        &report->crash,
                                        &report->annotations,
                                        &report->signature};
                for (int i = 0; i < static_cast<int>(std::size(texts)); ++i) {
                    if (texts[i] != nullptr) *texts[i] = row.Text(i);
                }
                report->received = row.Number(2);
                report->cut = row.Number(15) != 0;
            });
        }))
        return false;
    if (!found)
        *state = TextState::kNoReport;
    else if (compressed.empty())
        *state = TextState::kRemoved;
    else
        *state = InflateBytes(compressed, &report->text) ? TextState::kKept : TextState::kDamaged;
    return true;
}

bool ReportStore::Healthy() {
    // Bytes no compression makes smaller, and new each time: SQLite writes no page whose bytes
    // an update leaves as they were.
    static std::atomic<uint32_t> seed{2463534242u};
    uint32_t state = seed += 0x9E3779B9u;
    SqlBytes probe;
    probe.bytes.resize(kHealthProbeBytes);
    for (char& byte : probe.bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    return Write([&](SqlConnection& c) { return c.Run(kHealth, {std::move(probe)}); });
}

bool ReportStore::Prune(int64_t receivedBefore, int64_t* pruned) {
    *pruned = 0;
    return Write([&](SqlConnection& c) { return c.Run(kPrune, {receivedBefore}, {}, pruned); });
}

bool ReportStore::Texts(const std::string& after, size_t limit, std::vector<KeptText>* texts) {
    texts->clear();
    if (!Read([&](SqlConnection& c) {
            return c.Run(kSelectTexts, {after, static_cast<int64_t>(limit)}, [&](const SqlRow& row) {
                texts->push_back({row.Text(0), row.Text(1), row.Text(2)});
            });
        }))
        return false;
    for (KeptText& stored : *texts) {
        std::string text;
        if (!InflateBytes(stored.text, &text)) text.clear();
        stored.text = std::move(text);
    }
    return true;
}

bool ReportStore::Regroup(const std::vector<StoredReport>& reports, int64_t* moved) {
    *moved = 0;
    const bool ok = Write([&](SqlConnection& c) {
        return InTransaction(c, [&] {
            *moved = 0;
            std::vector<std::string> left;  // the buckets reports leave
            if (!reports.empty()) {
                SqlValues ids;
                for (const StoredReport& r : reports) ids.push_back(r.id);
                if (!c.Run(WithList(kSelectBucketsOf, 1, reports.size(), ")").c_str(), ids,
                           FirstColumn(&left)))
                    return false;
            }
            std::set<std::string> touched(left.begin(), left.end());
            for (const StoredReport& r : reports) {
                int64_t changed = 0;
                if (!c.Run(kInsertBucket, {r.bucket, r.signature, r.cause}) ||
                    !c.Run(kTitleBucket, {r.bucket, r.cause}) ||
                    !c.Run(kMoveReport, {r.id, r.bucket, r.cause, r.frames}, {}, &changed))
                    return false;
                if (changed == 1) {
                    ++*moved;
                    touched.insert(r.bucket);
                }
            }
            return Recount(c, touched);
        });
    });
    if (!ok) *moved = 0;
    return ok;
}

std::unique_ptr<ReportStore> OpenStore(std::unique_ptr<StoreDatabase> database, std::string* error) {
    auto store = std::make_unique<ReportStore>(std::move(database));
    if (!store->Migrate(error)) return nullptr;
    return store;
}

std::unique_ptr<ReportStore> OpenReportStore(const std::string& db, std::string* error) {
    if (db.rfind("sqlite:", 0) == 0) return OpenSqliteStore(db.substr(7), error);
    if (db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0)
        return OpenPostgresStore(db, error);
    *error = db + ": not a database this zke knows (sqlite:PATH or postgresql://...)";
    return nullptr;
}

}  // namespace zkexhand
