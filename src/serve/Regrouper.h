#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "serve/PrepareReport.h"
#include "serve/ReportStore.h"
#include "triage/Symbolizer.h"

namespace zkexhand {

// One symbolizer over the server's symbol store as it stood when it was made, shared by the
// threads that take reports in and show them. It opens each file once in its life, so what it
// says of a file it could not use (said) comes with the first report that needed the file.
class SharedSymbolizer {
  public:
    explicit SharedSymbolizer(const std::string& store);
    Annotations Annotate(const Report& report, const TextSink& said = TextSink());
    // Annotate as intake takes it; valid while this object lives.
    Annotator AsAnnotator();

  private:
    std::mutex mutex_;
    const TextSink* said_ = nullptr;  // while Annotate runs; before symbolizer_, which it serves
    Symbolizer symbolizer_;
};

struct RegroupCounts {
    int64_t reports = 0;  // read with their text
    int64_t moved = 0;    // to another bucket
};

// Reads every stored report that still has its text, a page at a time, computes its signature
// with annotate and moves the reports whose bucket changed (with every, also those whose bucket
// stays, for the title and frames these rules give), one transaction a page. stop, when set,
// ends the walk between pages. False with *error when the store fails.
bool RegroupStore(ReportStore* store, unsigned frames, const Annotator& annotate, RegroupCounts* counts,
                  std::string* error, const std::atomic<bool>* stop = nullptr, bool every = false);

// A database whose reports older rules signed (ReportStore::OlderSignatures): every report
// regrouped, then the database marked as signed by these rules; a line to err says how many
// moved. Nothing for a database signed by these. False with *error when the store fails (the
// next start regroups again).
bool RegroupOlderSignatures(ReportStore* store, unsigned frames, const Annotator& annotate,
                            const TextSink& err, std::string* error);

// The symbols zke serve names frames with (--symbols DIR) and the regrouping of the stored
// reports after new files arrive in the store, on a thread of its own. Servers that share a
// database share the folder too: each tells the others of a file it filed through the
// database's symbol generation, and each polls that, so every one of them takes the new files
// and regroups by them (reports another server signed with the older files are regrouped by
// that server's own pass, which waits for them to be stored).
class Regrouper {
  public:
    Regrouper(const std::string& store, unsigned frames, ReportStore* reports, const TextSink& err);
    ~Regrouper();

    // The symbolizer of the store's files as they were when the last regrouping began, which
    // intake and the pages use. Intake holds it until the report is stored, so that a
    // regrouping that begins after an upload finds every report whose signature the older
    // symbols made.
    std::shared_ptr<SharedSymbolizer> Current();
    // The store has new files: intake takes them from now on, every stored report is
    // regrouped by them and the other servers on the database are told. Returns at once;
    // uploads during a regrouping make one more after it.
    void SymbolsChanged();

    struct Status {
        bool busy = false;   // a regrouping runs or waits
        int64_t passes = 0;  // regroupings finished
        RegroupCounts last;  // of the last one finished
        double seconds = 0;  // that one took
        std::string error;   // why the last one failed; empty when it did not
    };
    Status Progress() const;

  private:
    void Loop();
    bool Pass();
    // Tells the other servers of files filed here, or learns of theirs (a regrouping pending).
    void Poll();

    const std::string store_;
    const unsigned frames_;
    ReportStore* reports_;
    TextSink err_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<SharedSymbolizer> current_;
    bool pending_ = false;
    bool announce_ = false;    // files were filed here that the database does not count yet
    int64_t generation_ = -1;  // the database's symbol generation last seen; -1: not read yet
    std::atomic<bool> stop_{false};
    Status status_;
    std::thread thread_;
};

}  // namespace zkexhand
