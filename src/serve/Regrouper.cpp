#include "serve/Regrouper.h"

#include <chrono>

namespace zkexhand {

namespace {

// Reports read and moved in one transaction.
constexpr size_t kPage = 500;
// How long a regrouping waits for the reports intake signed with the older symbols to be
// stored: one insert's time, which the database's own timeouts bound.
constexpr auto kHoldersWait = std::chrono::seconds(60);

// How long uploads are waited for after one, and at most in all, before a regrouping.
constexpr auto kSettle = std::chrono::milliseconds(500);
constexpr auto kSettleAtMost = std::chrono::seconds(5);
// After a walk the database failed, the next one.
constexpr auto kRetry = std::chrono::seconds(30);

}  // namespace

SharedSymbolizer::SharedSymbolizer(const std::string& store)
    : symbolizer_(std::vector<std::string>{store}, [this](std::string_view text) {
          if (said_ != nullptr && *said_) (*said_)(text);
      }) {}

Annotations SharedSymbolizer::Annotate(const Report& report, const TextSink& said) {
    std::lock_guard<std::mutex> lock(mutex_);
    said_ = &said;
    Annotations annotations = symbolizer_.Annotate(report);
    said_ = nullptr;
    return annotations;
}

Annotator SharedSymbolizer::AsAnnotator() {
    return [this](const Report& report) { return Annotate(report); };
}

bool RegroupStore(ReportStore* store, unsigned frames, const Annotator& annotate, RegroupCounts* counts,
                  std::string* error, const std::atomic<bool>* stop, bool every) {
    *counts = RegroupCounts{};
    std::string after;
    std::vector<KeptText> page;
    for (;;) {
        if (stop != nullptr && stop->load()) return true;
        if (!store->Texts(after, kPage, &page)) {
            *error = store->LastError();
            return false;
        }
        if (page.empty()) return true;
        after = page.back().id;
        std::vector<StoredReport> moves;
        for (const KeptText& stored : page) {
            ++counts->reports;
            std::string reason;
            StoredReport fields;
            // A text that no longer reads (damaged, a newer reader's rules) keeps its bucket.
            if (!ReadSignature(stored.text, frames, annotate, &fields, &reason) ||
                (fields.bucket == stored.bucket && !every))
                continue;
            fields.id = stored.id;
            moves.push_back(std::move(fields));
        }
        int64_t moved = 0;
        if (!moves.empty() && !store->Regroup(moves, &moved)) {
            *error = store->LastError();
            return false;
        }
        counts->moved += moved;
    }
}

bool RegroupOlderSignatures(ReportStore* store, unsigned frames, const Annotator& annotate,
                            const TextSink& err, std::string* error) {
    if (!store->OlderSignatures()) return true;
    const auto start = std::chrono::steady_clock::now();
    RegroupCounts counts;
    if (!RegroupStore(store, frames, annotate, &counts, error, nullptr, true) ||
        !store->SignaturesCurrent(error))
        return false;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    err("zke serve: the stored reports regrouped under this version's signatures: " +
        std::to_string(counts.reports) + " reports, " + std::to_string(counts.moved) + " moved, in " +
        std::to_string(seconds) + " s\n");
    return true;
}

Regrouper::Regrouper(const std::string& store, unsigned frames, ReportStore* reports, const TextSink& err)
    : store_(store),
      frames_(frames),
      reports_(reports),
      err_(err),
      current_(std::make_shared<SharedSymbolizer>(store)) {
    thread_ = std::thread([this] { Loop(); });
}

Regrouper::~Regrouper() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::shared_ptr<SharedSymbolizer> Regrouper::Current() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

void Regrouper::SymbolsChanged() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = true;
        status_.busy = true;
    }
    changed_.notify_all();
}

Regrouper::Status Regrouper::Progress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void Regrouper::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || pending_; });
        // The files of a build come one upload after another: while they do, one regrouping
        // waits for the last of them (within a bound).
        const auto first = std::chrono::steady_clock::now();
        do {
            pending_ = false;
        } while (changed_.wait_for(lock, kSettle, [this] { return stop_ || pending_; }) && !stop_ &&
                 std::chrono::steady_clock::now() - first < kSettleAtMost);
        if (stop_) return;
        pending_ = false;
        lock.unlock();
        const bool ok = Pass();
        lock.lock();
        // A database that failed the walk is tried again a while later.
        if (!ok && !changed_.wait_for(lock, kRetry, [this] { return stop_ || pending_; })) pending_ = true;
        status_.busy = pending_;
    }
}

bool Regrouper::Pass() {
    const auto start = std::chrono::steady_clock::now();
    // 1. Intake takes the new files from now on; the reports signed with the older ones are
    // stored before the walk begins, so it reads them too.
    std::weak_ptr<SharedSymbolizer> older;
    {
        auto fresh = std::make_shared<SharedSymbolizer>(store_);
        std::lock_guard<std::mutex> lock(mutex_);
        older = current_;
        current_ = std::move(fresh);
    }
    while (!older.expired() && !stop_ && std::chrono::steady_clock::now() - start < kHoldersWait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // 2. Every report with its text, by a symbolizer of this walk's own (intake keeps its).
    SharedSymbolizer symbolizer(store_);
    RegroupCounts counts;
    std::string error;
    const bool ok = RegroupStore(reports_, frames_, symbolizer.AsAnnotator(), &counts, &error, &stop_);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ok)
        err_("zke serve: regrouped " + std::to_string(counts.reports) + " reports by the symbols, " +
             std::to_string(counts.moved) + " moved, in " + std::to_string(seconds) + " s\n");
    else
        err_("zke serve: regrouping: " + error + "\n");
    std::lock_guard<std::mutex> lock(mutex_);
    ++status_.passes;
    status_.last = counts;
    status_.seconds = seconds;
    status_.error = ok ? std::string() : error;
    return ok;
}

}  // namespace zkexhand
