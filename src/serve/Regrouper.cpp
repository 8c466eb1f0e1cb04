#include "serve/Regrouper.h"

#include <chrono>
#include <utility>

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
// How often the database's symbol generation is read: a file another server filed is taken
// within this and kSettle.
constexpr auto kPoll = std::chrono::seconds(1);
// A page whose move failed (another server's regrouping or intake held a bucket's row past the
// lock's bound, or the database chose it in a deadlock) is tried again this many times.
constexpr int kPageTries = 3;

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
        bool ok = moves.empty();
        for (int tries = 0; !ok && tries < kPageTries; ++tries) ok = store->Regroup(moves, &moved);
        if (!ok) {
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
    if (!reports_->SymbolGeneration(&generation_)) generation_ = -1;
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
        announce_ = true;
        status_.busy = true;
    }
    changed_.notify_all();
}

void Regrouper::Poll() {
    bool announce = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(announce, announce_);
    }
    int64_t generation = 0;
    if (announce) {
        // The generation this server makes is one it has taken already; one another server
        // made meanwhile is taken too, by the regrouping pending here, which reads the folder
        // after both files were filed.
        const bool told = reports_->NextSymbolGeneration(&generation);
        std::lock_guard<std::mutex> lock(mutex_);
        if (told)
            generation_ = generation;
        else
            announce_ = true;  // the next poll tells them
        return;
    }
    if (!reports_->SymbolGeneration(&generation)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation_ >= 0 && generation != generation_) {
        pending_ = true;
        status_.busy = true;
    }
    generation_ = generation;
}

Regrouper::Status Regrouper::Progress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void Regrouper::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait_for(lock, kPoll, [this] { return stop_ || pending_; });
        if (stop_) return;
        lock.unlock();
        Poll();
        lock.lock();
        if (!pending_) continue;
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
        Poll();  // tells the others of the files that came while this one settled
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
