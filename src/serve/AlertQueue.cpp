// The store's queue of alerts: events, the sends of each to each webhook, and spikes found in
// the reports.

#include <utility>
#include <vector>

#include "serve/ReportStore.h"
#include "serve/StoreDatabase.h"
#include "serve/StoreSql.h"

namespace zkexhand {

namespace {

// Written to the database as plain numbers, so a value already in use can't be given another
// meaning without misreading the rows stored before.
enum SendState : int64_t { kPending = 0, kSent = 1, kGivenUp = 2 };

// With these numbers kHistoryHours is 604800 / 3600 - 1 = 167: the week's 168 hours less the one
// being judged.
constexpr int64_t kHour = 3600, kWeek = 7 * 86400;
// The hours of the week before the hour a spike is counted in.
constexpr int64_t kHistoryHours = kWeek / kHour - 1;

}  // namespace

// Works on the caller's connection, so that DetectSpikes can queue several events in one
// transaction; Enqueue wraps it in a Write of its own.
bool EnqueueEvent(SqlConnection& c, const char* kind, const std::string& bucket, int64_t period,
                  int64_t created, int64_t detail) {
    return c.Run(kEnqueueEvent, {std::string(kind), bucket, period, created, detail});
}

bool ReportStore::Enqueue(const char* kind, const std::string& bucket, int64_t period, int64_t created,
                          int64_t detail) {
    return Write([&](SqlConnection& c) { return EnqueueEvent(c, kind, bucket, period, created, detail); });
}

bool ReportStore::RegisterWebhook(const std::string& webhook, int64_t now) {
    return Write([&](SqlConnection& c) { return c.Run(kRegisterHook, {webhook, now}); });
}

// The order matters: fan-out gives this webhook its sends, those too old are given up, and only
// then are due ones selected. A claim keeps the send pending but moves its due time to leaseUntil,
// so an event whose sender dies comes back by itself.
bool ReportStore::ClaimAlerts(const std::string& webhook, int64_t now, int64_t giveUpBefore,
                              int64_t leaseUntil, size_t limit, std::vector<AlertEvent>* events,
                              int64_t* givenUp) {
    events->clear();
    *givenUp = 0;
    const bool ok = Write([&](SqlConnection& c) {
        return InTransaction(c, [&] {
            // Cleared inside the body too, so that running it again would not add to the rows of
            // an earlier run.
            events->clear();
            // Both statements take the same three parameters and must give the same six columns,
            // in the order of AlertEvent's fields.
            const char* select = c.SkipsLockedRows() ? kSelectDueSendsLocked : kSelectDueSends;
            if (!c.Run(kFanOut, {webhook, giveUpBefore}) ||
                !c.Run(kGiveUpSends, {webhook, giveUpBefore}, {}, givenUp) ||
                !c.Run(select, {webhook, now, static_cast<int64_t>(limit)}, [&](const SqlRow& row) {
                    events->push_back({row.Text(0), row.Text(1), row.Number(2), row.Number(3), row.Number(4),
                                       row.Number(5)});
                }))
                return false;
            // tries goes back unchanged: a claim is no failure, and FinishAlert does the counting.
            for (const AlertEvent& e : *events) {
                if (!c.Run(kUpdateSend,
                           {e.kind, e.bucket, e.period, webhook, int64_t{kPending}, leaseUntil, e.tries}))
                    return false;
            }
            return true;
        });
    });
    // Events read before a failure must not reach the caller, which would send them without a
    // stored lease.
    if (!ok) {
        events->clear();
        *givenUp = 0;
    }
    return ok;
}

// A failed send stays pending with one more try: claimed with tries 2, it is stored with 3 and the
// new due time. The count comes from e, so e must be as ClaimAlerts gave it.
bool ReportStore::FinishAlert(const std::string& webhook, const AlertEvent& e, bool sent, int64_t due) {
    const SqlValues values = {e.kind,
                              e.bucket,
                              e.period,
                              webhook,
                              int64_t{sent ? kSent : kPending},
                              due,
                              sent ? e.tries : e.tries + 1};
    return Write([&](SqlConnection& c) { return c.Run(kUpdateSend, values); });
}

bool ReportStore::AlertBucket(const std::string& id, BucketRow* row) {
    *row = BucketRow{};
    return Read([&](SqlConnection& c) {
        // An unknown id is no error: the row stays empty, the versions are not asked for and the
        // result is true.
        return c.Run(kSelectAlertBucket, {id}, [&](const SqlRow& found) {
            row->id = found.Text(0);
            row->signature = found.Text(1);
            row->cause = found.Text(2);
            row->count = found.Number(3);
            row->firstLocal = found.Text(4);
            row->lastLocal = found.Text(5);
        }) && (row->id.empty() || c.Run(kSelectAlertVersions, {id}, [&](const SqlRow& version) {
                   row->versions.push_back(version.Text(0));
               }));
    });
}

// Counted on a reading connection: an hour of reports may be many, and SQLite's one writer
// takes every report. Only the spikes found are written.
bool ReportStore::DetectSpikes(int64_t now, unsigned factor, int64_t minimum, int64_t* found) {
    *found = 0;
    const int64_t hourStart = now - kHour;
    std::vector<std::pair<std::string, int64_t>> spikes;
    if (!Read([&](SqlConnection& c) {
            spikes.clear();
            std::vector<std::pair<std::string, int64_t>> busy;
            if (!c.Run(kSelectBusyBuckets, {hourStart, now, minimum},
                       [&](const SqlRow& row) { busy.emplace_back(row.Text(0), row.Number(1)); }))
                return false;
            // With factor 10 and 300 reports in the history, 18 in the hour is a spike (18 * 167 =
            // 3006 > 3000) and 17 is not (2839). A bucket without history is passed over, as there
            // is no rate to compare with.
            for (const auto& [bucket, hourCount] : busy) {
                int64_t history = 0;
                if (!c.Run(kCountReceived, {bucket, now - kWeek, hourStart},
                           [&](const SqlRow& row) { history = row.Number(0); }))
                    return false;
                // hourCount > factor * history / kHistoryHours, in integers.
                if (history > 0 && hourCount * kHistoryHours > int64_t{factor} * history)
                    spikes.emplace_back(bucket, hourCount);
            }
            return true;
        }))
        return false;
    *found = static_cast<int64_t>(spikes.size());
    return spikes.empty() || Write([&](SqlConnection& c) {
               // One transaction, so the spikes are queued together or not at all. The period is
               // the day's number since 1970, hence a bucket found again the same day carries the
               // same kind, bucket and period.
               return InTransaction(c, [&] {
                   for (const auto& [bucket, hourCount] : spikes) {
                       if (!EnqueueEvent(c, kAlertSpike, bucket, now / 86400, now, hourCount)) return false;
                   }
                   return true;
               });
           });
}

}  // namespace zkexhand
