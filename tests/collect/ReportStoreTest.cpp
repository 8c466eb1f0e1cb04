/*
 * Runs the report store through its public calls against real databases, once for each backend
 * name that StoreBackends() gives, plus a few tests tied to SQLite files. Reports are generated by
 * CollectReport, turned into rows by PrepareReport and handed to Add; the tests then read them
 * back through Buckets, LargestBuckets, Bucket and Report. A recurring check sets the bucket
 * summary the store maintains against the same figures counted from the reports, so an insert,
 * move, merge or migration that updates only one of them shows up. Migration tests close the
 * store, take newer columns away with raw SQL, and open the database again.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "CollectReports.h"
#include "CollectStores.h"
#include "base/ReportFormat.h"
#include "serve/AnnotationColumn.h"
#include "serve/PrepareReport.h"
#include "serve/Regrouper.h"
#include "serve/ReportStore.h"
#include "serve/StoreSql.h"

using namespace zkexhand;

namespace {

// Builds a row the way intake does, from a generated report. The same arguments give the same id
// each time, which tests rely on when they call this again to send a report twice or to look one
// up. The index also sets the local time: index 1 becomes 00:00:01.001 on 2026-12-01.
StoredReport Stored(int index, int bucket, const std::string& version, int64_t received) {
    StoredReport report;
    std::string reason;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns one. After a failure the test goes on with whatever the report holds.
    EXPECT_TRUE(
        PrepareReport(CollectReport(index, bucket, version), PrepareOptions(), received, &report, &reason))
        << reason;
    return report;
}

// The parameter is the name of a backend. Each test gets a database of its own, already opened in
// store_, so no test sees the reports of another.
class ReportStoreTest : public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        std::string error;
        // The test's name tells the databases apart; for a parameterized test it includes the
        // backend's suffix. An empty result means that no database could be made, with the cause
        // in error.
        db_ = FreshStore(GetParam(), ::testing::UnitTest::GetInstance()->current_test_info()->name(), &error);
        ASSERT_FALSE(db_.empty()) << error;
        store_ = OpenReportStore(db_, &error);
        ASSERT_TRUE(store_) << error;
    }
    // Kept beside the open store so that a test can drop store_, change the database from outside
    // and open the same one again.
    std::string db_;
    std::unique_ptr<ReportStore> store_;
};

// Adds five reports twice, then checks the grouping, the filters one by one, and the view of a
// single bucket, all on the same stored data.
TEST_P(ReportStoreTest, KeepsEachReportOnceAndGroupsThem) {
    // Bucket 0: three reports of 1.2.3.4 and one of 1.3.0.0; bucket 1: one report.
    const StoredReport reports[] = {Stored(1, 0, "1.2.3.4", 100), Stored(2, 0, "1.2.3.4", 200),
                                    Stored(3, 0, "1.3.0.0", 300), Stored(90000, 0, "1.2.3.4", 400),
                                    Stored(5, 1, "1.2.3.4", 500)};
    for (const StoredReport& r : reports) EXPECT_EQ(store_->Add(r), ReportStore::Insert::kNew);
    // A loop of its own, so that each repeat comes after all five are stored and not just after
    // its own first insert. The counts below would be 8 and 2 if repeats were counted.
    for (const StoredReport& r : reports) EXPECT_EQ(store_->Add(r), ReportStore::Insert::kExisting);

    std::vector<BucketRow> rows;
    ASSERT_TRUE(store_->Buckets(BucketFilter(), &rows)) << store_->LastError();
    ASSERT_EQ(rows.size(), 2u);
    // Buckets come largest first: four reports before one.
    EXPECT_EQ(rows[0].id, reports[0].bucket);
    EXPECT_EQ(rows[0].count, 4);
    // First and last follow the reports' local times. Index 90000 is 90000 seconds, or 25 hours,
    // after midnight, so the last time falls at 01:00 on the next day.
    EXPECT_EQ(rows[0].firstLocal, "2026-12-01T00:00:01.001");
    EXPECT_EQ(rows[0].lastLocal, "2026-12-02T01:00:00.000");
    EXPECT_EQ(rows[0].versions, (std::vector<std::string>{"1.2.3.4", "1.3.0.0"}));
    EXPECT_EQ(rows[0].cause, "C++ exception: class order_error");
    EXPECT_EQ(rows[1].id, reports[4].bucket);
    EXPECT_EQ(rows[1].count, 1);

    const struct {
        const char* what;
        BucketFilter filter;
        std::vector<int64_t> counts;
    } filters[] = {
        {"version", {"1.3.0.0", "", "", "", "", "", ""}, {1}},
        {"module, any letter case", {"", "HOST.EXE", "", "", "", "", ""}, {4, 1}},
        {"other module", {"", "other.dll", "", "", "", "", ""}, {}},
        {"since a day", {"", "", "2026-12-02", "", "", "", ""}, {1}},
        {"until a day, inclusive", {"", "", "", "2026-12-01", "", "", ""}, {3, 1}},
        {"until a time", {"", "", "", "2026-12-01T00:00:02", "", "", ""}, {2}},
        {"text in the frames", {"", "", "", "", "0001:000005C6", "", ""}, {1}},
        {"text in the cause", {"", "", "", "", "order_error", "", ""}, {4, 1}},
        {"a LIKE wildcard taken as it is", {"", "", "", "", "order%error", "", ""}, {}},
        {"OS", {"", "", "", "", "", "Windows 10.0.19045 (Wine 9.0)", ""}, {4, 1}},
        {"OS, exact", {"", "", "", "", "", "Windows 10.0.19045", ""}, {}},
    };
    for (const auto& f : filters) {
        // Names the table row in a failure message; without it a wrong count would not say which
        // filter gave it.
        SCOPED_TRACE(f.what);
        ASSERT_TRUE(store_->Buckets(f.filter, &rows));
        std::vector<int64_t> counts;
        // The counts stay in the order the store returned, so each comparison also checks that the
        // largest bucket comes first.
        for (const BucketRow& row : rows) counts.push_back(row.count);
        EXPECT_EQ(counts, f.counts);
    }

    BucketRow row;
    std::vector<BucketReport> list;
    ASSERT_TRUE(store_->Bucket(reports[0].bucket, &row, &list));
    EXPECT_EQ(row.count, 4);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].id, reports[0].id);
    EXPECT_EQ(list[2].version, "1.3.0.0");
    // Asking for an unknown bucket succeeds and gives nothing. The row and list still hold the
    // previous answer here, so this also shows that the call clears them.
    ASSERT_TRUE(store_->Bucket("0000000000000000", &row, &list));
    EXPECT_TRUE(row.id.empty());
    EXPECT_TRUE(list.empty());
}

// The application's annotations: kept scrubbed with the report, filtered on exactly (a value
// that begins with the one asked for is another value), and given back with each report.
TEST_P(ReportStoreTest, AnnotationsAreKeptAndFilteredOn) {
    // Appends an annotations section to a generated report before it is prepared, so the lines
    // pass through the same parsing and scrubbing as a received report's.
    const auto withAnnotations = [](int index, int bucket, const std::string& lines) {
        StoredReport report;
        std::string reason;
        const std::string text = CollectReport(index, bucket) + "\r\nAnnotations:\r\n" + lines;
        EXPECT_TRUE(PrepareReport(text, PrepareOptions(), 100 + index, &report, &reason)) << reason;
        return report;
    };
    // The third report carries an equals sign in a name and a line feed in a value, written as
    // <U+003D> and <U+000A> because the bare characters would end the name or the line. The first
    // has a user's folder in a path, which must come back as USER. The last has no annotations at
    // all.
    const StoredReport reports[] = {
        withAnnotations(1, 0, "    plugin=scanner\r\n    document=C:\\Users\\alice\\scan.tif\r\n"),
        withAnnotations(2, 0, "    plugin=scanner\r\n"),
        withAnnotations(3, 0, "    plugin=viewer\r\n    odd<U+003D>key=back\\slash<U+000A>line\r\n"),
        withAnnotations(4, 1, "    plugin=scanner2\r\n"),
        Stored(5, 1, "1.2.3.4", 105),
    };
    for (const StoredReport& r : reports) ASSERT_EQ(store_->Add(r), ReportStore::Insert::kNew);

    // A filter is name:value, split at the first colon: the value in
    // document:C:\Users\USER\scan.tif has a colon of its own and still matches. Neither a
    // shortened value (scan) nor a shortened name (plug) matches, the unscrubbed path finds
    // nothing, and a filter without a colon matches no report instead of failing.
    const struct {
        const char* annotation;
        std::vector<int64_t> counts;
    } filters[] = {
        {"plugin:scanner", {2}},
        {"plugin:viewer", {1}},
        {"plugin:scanner2", {1}},
        {"plugin:scan", {}},
        {"plug:scanner", {}},
        {"odd=key:back\\slash\nline", {1}},
        {"document:C:\\Users\\USER\\scan.tif", {1}},
        {"document:C:\\Users\\alice\\scan.tif", {}},
        {"no colon", {}},
    };
    for (const auto& f : filters) {
        SCOPED_TRACE(f.annotation);
        BucketFilter filter;
        filter.annotation = f.annotation;
        std::vector<BucketRow> rows;
        ASSERT_TRUE(store_->Buckets(filter, &rows)) << store_->LastError();
        std::vector<int64_t> counts;
        for (const BucketRow& row : rows) counts.push_back(row.count);
        EXPECT_EQ(counts, f.counts);
    }

    BucketRow row;
    std::vector<BucketReport> list;
    ASSERT_TRUE(store_->Bucket(reports[0].bucket, &row, &list));
    ASSERT_EQ(list.size(), 3u);
    // The column is read back into pairs with the escapes undone, in the order in which the report
    // gave them.
    EXPECT_EQ(ReadAnnotationColumn(list[2].annotations),
              (AnnotationPairs{{"plugin", "viewer"}, {"odd=key", "back\\slash\nline"}}));
    StoredReport back;
    TextState state = TextState::kNoReport;
    ASSERT_TRUE(store_->Report(reports[0].id, &back, &state));
    EXPECT_EQ(ReadAnnotationColumn(back.annotations),
              (AnnotationPairs{{"plugin", "scanner"}, {"document", "C:\\Users\\USER\\scan.tif"}}));
    ASSERT_TRUE(store_->Report(reports[4].id, &back, &state));
    // A report without the section has an empty column, not an encoded empty list.
    EXPECT_EQ(back.annotations, "");
}

// Reports of a process whose ANSI code page is 932 (paths in it, the host's own crashes): the
// store's text columns hold UTF-8 (PostgreSQL takes nothing else), and every report is kept.
TEST_P(ReportStoreTest, KeepsReportsWrittenInADoubleByteCodePage) {
    // The corpus files hold several reports one after the other, each beginning with this
    // separator, so it is also what the logs are cut at.
    const std::string separator(kReportSeparator.text);
    std::set<std::string> signatures;
    int64_t kept = 0;
    for (const char* name : {"Cp932-Bar.ZKE", "Cp932-Renamed.ZKE"}) {
        SCOPED_TRACE(name);
        std::ifstream file(std::string(ZKE_CORPUS_LOGS) + "/" + name, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        const std::string log = text.str();
        // Guards against a missing or unreadable file, which would give an empty text and leave
        // the loop below with nothing to check.
        ASSERT_FALSE(log.empty());
        // Each piece runs from its own separator up to the next one, and the last to the end of
        // the log. Anything before the first separator is skipped.
        for (size_t at = log.find(separator); at != std::string::npos;) {
            // The search starts one past the current separator; from its own position it would
            // find the same one again and never advance.
            const size_t next = log.find(separator, at + 1);
            const std::string report =
                log.substr(at, next == std::string::npos ? std::string::npos : next - at);
            at = next;
            StoredReport stored;
            std::string reason;
            ASSERT_TRUE(PrepareReport(report, PrepareOptions(), 100, &stored, &reason)) << reason;
            // Each report must be new, so the two files may not hold the same report twice.
            EXPECT_EQ(store_->Add(stored), ReportStore::Insert::kNew) << store_->LastError();
            signatures.insert(stored.signature);
            ++kept;
        }
    }
    // Shows that the logs really were split; a separator that no longer matched would otherwise
    // let the test pass with nothing stored.
    EXPECT_GT(kept, 1);
    std::vector<BucketRow> rows;
    ASSERT_TRUE(store_->Buckets(BucketFilter(), &rows)) << store_->LastError();
    int64_t counted = 0;
    std::set<std::string> listed;
    for (const BucketRow& row : rows) {
        counted += row.count;
        listed.insert(row.signature);
    }
    EXPECT_EQ(counted, kept);
    // Comparing the signatures as text shows that they came back from the database byte for byte,
    // and that none was lost or merged with another.
    EXPECT_EQ(listed, signatures);
}

// Only the text is subject to retention: the row, its bucket's count and its id outlive it, which
// is what lets a repeat still be recognized.
TEST_P(ReportStoreTest, RetentionRemovesOldTextsAndKeepsTheCounts) {
    const StoredReport old = Stored(1, 0, "1.2.3.4", 1000), recent = Stored(2, 0, "1.2.3.4", 5000);
    ASSERT_EQ(store_->Add(old), ReportStore::Insert::kNew);
    ASSERT_EQ(store_->Add(recent), ReportStore::Insert::kNew);
    int64_t pruned = 0;
    // The limit is a time of receipt, not the crash's local time: of the reports received at 1000
    // and 5000, only the first is older than 2000.
    ASSERT_TRUE(store_->Prune(2000, &pruned)) << store_->LastError();
    EXPECT_EQ(pruned, 1);
    StoredReport kept;
    // Starts as a value other than the one expected, so a call that leaves it unset fails the
    // check.
    TextState state = TextState::kKept;
    ASSERT_TRUE(store_->Report(old.id, &kept, &state));
    EXPECT_EQ(state, TextState::kRemoved);
    EXPECT_TRUE(kept.text.empty());
    ASSERT_TRUE(store_->Report(recent.id, &kept, &state));
    ASSERT_EQ(state, TextState::kKept);
    // The text is the report as written, where the time of index 2 has its own format, unlike the
    // normalized timeLocal.
    EXPECT_NE(kept.text.find("2026  0:00:02:002"), std::string::npos);
    ASSERT_TRUE(store_->Report(std::string(64, '0'), &kept, &state));
    // An unknown id is a successful call with kNoReport; kRemoved is kept for a report whose row
    // is still there.
    EXPECT_EQ(state, TextState::kNoReport);
    std::vector<BucketRow> rows;
    ASSERT_TRUE(store_->Buckets(BucketFilter(), &rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].count, 2);
    // The schema is there once: opening again finds it and keeps what was stored.
    std::string error;
    // The first store is closed before the second opens, so that what is found afterwards came
    // from the database and not from the memory of the old object.
    store_.reset();
    store_ = OpenReportStore(db_, &error);
    ASSERT_TRUE(store_) << error;
    // The text of this report was pruned above, yet its id is still known and it is not counted a
    // second time.
    EXPECT_EQ(store_->Add(old), ReportStore::Insert::kExisting);
    EXPECT_TRUE(store_->Healthy());
}

// A report as it was kept, every field of it: what the report page and the API show.
TEST_P(ReportStoreTest, GivesBackEveryFieldOfAReport) {
    // The time of receipt is beyond 32 bits (4294967295 is the largest unsigned value), so a
    // column or a conversion that is too narrow would change it.
    const StoredReport sent = Stored(4, 1, "1.2.3.4", 1234567890123);
    ASSERT_EQ(store_->Add(sent), ReportStore::Insert::kNew);
    StoredReport kept;
    TextState state = TextState::kNoReport;
    ASSERT_TRUE(store_->Report(sent.id, &kept, &state)) << store_->LastError();
    EXPECT_EQ(state, TextState::kKept);
    // Pointers to members let one loop compare every text field. A text field added to
    // StoredReport is checked only once it is listed here.
    const std::string StoredReport::*texts[] = {
        &StoredReport::id,        &StoredReport::bucket,  &StoredReport::signature,  &StoredReport::cause,
        &StoredReport::timeLocal, &StoredReport::code,    &StoredReport::exception,  &StoredReport::module,
        &StoredReport::address,   &StoredReport::version, &StoredReport::mainModule, &StoredReport::os,
        &StoredReport::frames,    &StoredReport::text,    &StoredReport::crash};
    for (size_t i = 0; i < std::size(texts); ++i) {
        SCOPED_TRACE(i);
        // Two empty strings would compare equal even if the store dropped the field, so the report
        // that was sent must have something in each.
        EXPECT_FALSE((sent.*texts[i]).empty());
        EXPECT_EQ(kept.*texts[i], sent.*texts[i]);
    }
    EXPECT_EQ(kept.received, sent.received);
    EXPECT_EQ(kept.cut, sent.cut);
}

// Like Stored, but for a text the caller has already changed, such as a cut copy. The time of
// receipt is fixed at 100.
StoredReport Prepared(const std::string& text) {
    StoredReport report;
    std::string reason;
    EXPECT_TRUE(PrepareReport(text, PrepareOptions(), 100, &report, &reason)) << reason;
    return report;
}

// Declared ahead because the tests between here and the definitions already use them.
std::map<std::string, int64_t> CountsByBucket(ReportStore* store);
std::vector<std::string> SummaryRows(ReportStore* store);
std::vector<std::string> CountedRows(ReportStore* store);

// One crash is kept once whichever of its copies comes first: a whole copy takes the place of a
// cut one, also of one cut before its stack (which fell in a bucket of its own), and a cut copy
// that comes after the whole one is named by it. Each bucket counts what it holds.
TEST_P(ReportStoreTest, KeepsOneCopyOfACrashAndPrefersTheWholeOne) {
    // The copies are sent in an order that covers both directions: cut before whole, where the row
    // is replaced, and whole before cut, where the copy is only recognized.
    const std::string text = CollectReport(7);
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    // Cut in the System section: every section that signs it is there.
    const StoredReport whole = Prepared(text), early = Prepared(CutCopy(text, 15)),
                       late = Prepared(CutCopy(text, lines - 3)),
                       alone = Prepared(CutCopy(CollectReport(8), 15));
    // The test depends on these two cuts differing. The early one has to sit in another bucket
    // than the whole report, or the replacement would not have to lower one bucket's count and
    // raise another's.
    ASSERT_NE(early.bucket, whole.bucket);
    ASSERT_EQ(late.bucket, whole.bucket);
    // Adds a report and checks which one the store says it holds for it: the report itself when it
    // is new, and the whole copy when a cut one arrives after it.
    const auto add = [&](const StoredReport& r, ReportStore::Insert expected, const StoredReport& named) {
        HeldReport held;
        EXPECT_EQ(store_->Add(r, &held), expected) << store_->LastError();
        EXPECT_EQ(held.id, named.id);
        EXPECT_EQ(held.bucket, named.bucket);
        EXPECT_EQ(held.cut, named.cut);
    };
    add(early, ReportStore::Insert::kNew, early);
    add(alone, ReportStore::Insert::kNew, alone);
    add(early, ReportStore::Insert::kExisting, early);
    // Both cut reports fall in one bucket although they are different crashes, and the repeat of
    // the first is not counted: 2, not 3.
    EXPECT_EQ(CountsByBucket(store_.get()), (std::map<std::string, int64_t>{{early.bucket, 2}}));

    // Reported as new although it replaces a row. The early copy leaves its bucket, which goes
    // from 2 to 1, and the whole one is the first in its own.
    add(whole, ReportStore::Insert::kNew, whole);
    for (const StoredReport& copy : {early, late, whole}) {
        SCOPED_TRACE(copy.id);
        add(copy, ReportStore::Insert::kExisting, whole);
    }
    EXPECT_EQ(CountsByBucket(store_.get()),
              (std::map<std::string, int64_t>{{early.bucket, 1}, {whole.bucket, 1}}));

    // Another machine's whole report whose head says the same (the same crash to the
    // millisecond): kept as well, and known again by its own id when it is sent again.
    std::string twinText = text;
    // Replaces exactly the 15 characters that were searched for, so the rest of the text keeps its
    // place. If the line were absent, find would give npos and replace would throw.
    twinText.replace(twinText.find("    Handles: 40"), 15, "    Handles: 41");
    const StoredReport twin = Prepared(twinText);
    // The same crash key with a different text is the case meant here. With another key the twin
    // would be new for a trivial reason.
    ASSERT_EQ(twin.crash, whole.crash);
    add(twin, ReportStore::Insert::kNew, twin);
    add(twin, ReportStore::Insert::kExisting, twin);
    // Two whole reports now share the crash key, and the cut copy is still named by the one stored
    // first.
    add(early, ReportStore::Insert::kExisting, whole);
    EXPECT_EQ(CountsByBucket(store_.get()),
              (std::map<std::string, int64_t>{{early.bucket, 1}, {whole.bucket, 2}}));
    EXPECT_EQ(SummaryRows(store_.get()), CountedRows(store_.get()));
    StoredReport kept;
    TextState state = TextState::kKept;
    ASSERT_TRUE(store_->Report(early.id, &kept, &state));
    // The early copy's row is gone and not merely hidden: its id is no longer known.
    EXPECT_EQ(state, TextState::kNoReport);
    ASSERT_TRUE(store_->Report(alone.id, &kept, &state));
    EXPECT_EQ(state, TextState::kKept);
    // A cut report with no whole copy stays as it is, marked as cut both here and in its bucket's
    // list.
    EXPECT_TRUE(kept.cut);
    BucketRow row;
    std::vector<BucketReport> list;
    ASSERT_TRUE(store_->Bucket(alone.bucket, &row, &list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, alone.id);
    EXPECT_TRUE(list[0].cut);
}

// The buckets as the summary lists them: id, count, first and last seen, first version.
std::vector<std::string> SummaryRows(ReportStore* store) {
    std::vector<BucketRow> rows;
    BucketTotals totals;
    EXPECT_TRUE(store->LargestBuckets(0, 1000, &rows, &totals)) << store->LastError();
    std::vector<std::string> lines;
    // One string for each bucket, in the order returned. Compared with CountedRows, this demands
    // that both queries sort alike, also among buckets of equal count.
    for (const BucketRow& r : rows)
        lines.push_back(r.id + " " + std::to_string(r.count) + " " + r.firstLocal + " " + r.lastLocal + " " +
                        r.firstVersion);
    return lines;
}

// The same, counted from the reports.
std::vector<std::string> CountedRows(ReportStore* store) {
    std::vector<BucketRow> rows;
    EXPECT_TRUE(store->Buckets(BucketFilter(), &rows)) << store->LastError();
    std::vector<std::string> lines;
    for (const BucketRow& r : rows)
        lines.push_back(r.id + " " + std::to_string(r.count) + " " + r.firstLocal + " " + r.lastLocal + " " +
                        r.firstVersion);
    return lines;
}

// Follows the summary through inserts in an unhelpful order, repeats, moves between existing
// buckets, and a move that empties one bucket while it creates another.
TEST_P(ReportStoreTest, SummaryFollowsEveryInsertAndMove) {
    // Bucket 0: its first report by local time arrives last and is of 1.3.0.0.
    const StoredReport reports[] = {Stored(10, 0, "1.2.3.4", 100), Stored(20, 1, "1.2.3.4", 200),
                                    Stored(21, 1, "1.2.3.4", 300), Stored(22, 1, "1.2.3.4", 400),
                                    Stored(5, 0, "1.3.0.0", 500)};
    for (const StoredReport& r : reports) ASSERT_EQ(store_->Add(r), ReportStore::Insert::kNew);
    for (const StoredReport& r : reports) ASSERT_EQ(store_->Add(r), ReportStore::Insert::kExisting);
    const std::string zero = reports[0].bucket, one = reports[1].bucket;
    std::vector<std::string> summary = SummaryRows(store_.get());
    EXPECT_EQ(summary, CountedRows(store_.get()));
    EXPECT_EQ(summary, (std::vector<std::string>{
                           one + " 3 2026-12-01T00:00:20.020 2026-12-01T00:00:22.022 1.2.3.4",
                           zero + " 2 2026-12-01T00:00:05.005 2026-12-01T00:00:10.010 1.3.0.0"}));
    // A page of one from the second, and the totals of all.
    std::vector<BucketRow> page;
    BucketTotals totals;
    // The arguments are the offset and the size of the page. The totals cover every bucket
    // whatever the page shows: 2 buckets and 3 + 2 = 5 reports.
    ASSERT_TRUE(store_->LargestBuckets(1, 1, &page, &totals)) << store_->LastError();
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].id, zero);
    EXPECT_EQ(totals.buckets, 2u);
    EXPECT_EQ(totals.reports, 5);

    // Two of bucket 1 into bucket 0, then the last one into a new bucket: bucket 1 is empty.
    const auto into = [](StoredReport r, const std::string& bucket, const std::string& signature,
                         const std::string& cause) {
        // Works on a copy that keeps its id; the id tells Regroup which stored report to move, and
        // the other three fields say where to.
        r.bucket = bucket;
        r.signature = signature;
        r.cause = cause;
        return r;
    };
    int64_t moved = 0;
    ASSERT_TRUE(store_->Regroup({into(reports[1], zero, reports[0].signature, reports[0].cause),
                                 into(reports[2], zero, reports[0].signature, reports[0].cause)},
                                &moved))
        << store_->LastError();
    EXPECT_EQ(moved, 2);
    summary = SummaryRows(store_.get());
    EXPECT_EQ(summary, CountedRows(store_.get()));
    // Bucket 0 goes from 2 to 4 and its last time to that of index 21, while its first time and
    // version stay. Bucket 1 keeps only index 22, so its first time has to be found again among
    // what remains.
    EXPECT_EQ(summary,
              (std::vector<std::string>{zero + " 4 2026-12-01T00:00:05.005 2026-12-01T00:00:21.021 1.3.0.0",
                                        one + " 1 2026-12-01T00:00:22.022 2026-12-01T00:00:22.022 1.2.3.4"}));
    // This entry has an id that is not stored. Regroup must pass over it without failing and
    // without counting it, so moved is 1 for a list of two.
    StoredReport gone = into(reports[3], "00000000000000aa", "frames x", "");
    gone.id = std::string(64, 'f');  // no such report
    ASSERT_TRUE(store_->Regroup({into(reports[3], "00000000000000aa", "frames x", ""), gone}, &moved));
    EXPECT_EQ(moved, 1);
    summary = SummaryRows(store_.get());
    EXPECT_EQ(summary, CountedRows(store_.get()));
    // Still two buckets: the new one has taken the place of bucket 1, which no longer holds any
    // report and must not be listed with a count of 0.
    EXPECT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[1], "00000000000000aa 1 2026-12-01T00:00:22.022 2026-12-01T00:00:22.022 1.2.3.4");
    BucketRow row;
    std::vector<BucketReport> list;
    ASSERT_TRUE(store_->Bucket(zero, &row, &list));
    EXPECT_EQ(list.size(), 4u);
}

// What the sixth version added, taken away, in SQL both databases run.
constexpr char kToVersionFive[] =
    "DROP INDEX reports_bucket_installation; ALTER TABLE reports DROP COLUMN installation;"
    " DROP TABLE sessions;";

// What the seventh version added, taken away.
std::string ToVersionSix() {
    // One statement for each column, as SQLite drops a single column per ALTER TABLE.
    std::string sql = "ALTER TABLE reports DROP COLUMN origin;";
    for (const char* column : {"state", "resolved_in", "resolved_key", "state_since", "ignore_count",
                               "ignore_until", "state_report", "alias_of", "counts_in"})
        sql += std::string("ALTER TABLE buckets DROP COLUMN ") + column + ";";
    return sql;
}

// A database of the first schema version (buckets without their summary) gets the summary of
// what it holds when a server of this version opens it.

TEST(ReportStoreMigration, AVersionOneDatabaseGetsTheSummaryOfItsReports) {
    // Limited to SQLite, because the downgrade and the look at the version below go through the
    // sqlite3 API directly.
    std::string error;
    const std::string db = FreshStore("sqlite", "migration_from_version_1", &error);
    ASSERT_FALSE(db.empty()) << error;
    std::unique_ptr<ReportStore> store = OpenReportStore(db, &error);
    ASSERT_TRUE(store) << error;
    for (const StoredReport& r :
         {Stored(10, 0, "1.2.3.4", 100), Stored(5, 0, "1.3.0.0", 200), Stored(20, 1, "1.2.3.4", 300)})
        ASSERT_EQ(store->Add(r), ReportStore::Insert::kNew);
    // Taken while the schema is current; after the downgrade and the migration the summary must
    // equal this again.
    const std::vector<std::string> counted = CountedRows(store.get());
    // Closes the store before another connection rewrites the schema under it.
    store.reset();
    sqlite3* raw = nullptr;
    // substr(7) takes off the leading "sqlite:", seven characters, and leaves the file's path.
    ASSERT_EQ(sqlite3_open(db.substr(7).c_str(), &raw), SQLITE_OK);
    // Undoes the schema step by step. The indexes go before the columns, since SQLite refuses to
    // drop a column that an index uses. A column added to the schema later has to be dropped here
    // as well, or the migration will try to add one that is already there.
    std::string downgrade =
        "DELETE FROM schema_version; INSERT INTO schema_version VALUES (1); DROP INDEX reports_crash;"
        "ALTER TABLE reports DROP COLUMN cut; ALTER TABLE reports DROP COLUMN crash_key;";
    for (const char* column :
         {"count", "first_received", "first_local", "last_local", "first_main_module", "first_version"})
        downgrade += std::string("ALTER TABLE buckets DROP COLUMN ") + column + ";";
    downgrade += "ALTER TABLE reports DROP COLUMN annotations;";
    downgrade += ToVersionSix() + kToVersionFive;
    // EXPECT, so that the connection is closed below even when the downgrade fails.
    EXPECT_EQ(sqlite3_exec(raw, downgrade.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);

    store = OpenReportStore(db, &error);
    ASSERT_TRUE(store) << error;
    EXPECT_TRUE(store->OlderSignatures()) << "its reports' signatures are still the older rules'";
    // The summary columns were dropped, so these values can only have been worked out again from
    // the reports at the open.
    EXPECT_EQ(SummaryRows(store.get()), counted);
    EXPECT_EQ(counted.size(), 2u);
    // The reports stored before keep their ids and are whole; one sent again is still known by
    // its id, and a cut copy of a crash stored before is a report of its own (they have no key).
    StoredReport kept;
    TextState state = TextState::kNoReport;
    // Built anew from the same arguments as the first report, for its id.
    const StoredReport before = Stored(10, 0, "1.2.3.4", 100);
    ASSERT_TRUE(store->Report(before.id, &kept, &state));
    EXPECT_EQ(state, TextState::kKept);
    EXPECT_FALSE(kept.cut);
    EXPECT_EQ(store->Add(before), ReportStore::Insert::kExisting);
    store.reset();
    ASSERT_EQ(sqlite3_open(db.substr(7).c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* version = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, kSelectVersion, -1, &version, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    // Read from the database itself: the open must have recorded the current version, or the next
    // one would run the same steps again.
    EXPECT_EQ(sqlite3_column_int64(version, 0), kSchemaVersion);
    // The statement goes first: sqlite3_close does not close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(version);
    sqlite3_close(raw);
    // Its schema is current now; its reports' signatures stay the older rules' until regrouped,
    // at this open and every one after.
    store = OpenReportStore(db, &error);
    ASSERT_TRUE(store) << error;
    EXPECT_TRUE(store->OlderSignatures());
}

// SQL run on a store's database as another program would.
bool RunRaw(const std::string& db, const std::string& sql) {
    // rfind with position 0 tests for the prefix alone. Any other string is taken as a libpq
    // connection string.
    if (db.rfind("sqlite:", 0) == 0) {
        sqlite3* raw = nullptr;
        // The SQL runs only when the open succeeded. The handle is closed in either case, as
        // SQLite asks for even after a failed open.
        const bool ok = sqlite3_open(db.substr(7).c_str(), &raw) == SQLITE_OK &&
                        sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(raw);
        return ok;
    }
    PGconn* raw = PQconnectdb(db.c_str());
    // PQexec accepts several statements in one string and returns the last result, or the error of
    // the one at which it stopped.
    PGresult* result = PQexec(raw, sql.c_str());
    // Meant for SQL that returns no rows: a string ending in a SELECT would yield PGRES_TUPLES_OK
    // and count as failed here.
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    PQfinish(raw);
    return ok;
}

// A database of the fourth version whose reports older rules put in other buckets, or left
// without a title: the first open by this version regroups them once and marks the database;
// the next open leaves it.
TEST_P(ReportStoreTest, AnOlderDatabaseIsRegroupedOnceUnderTheseSignatures) {
    // Covers two kinds of stale report: two that sit in the wrong bucket, and one that is in the
    // right bucket but has no title.
    std::vector<StoredReport> reports = {Stored(10, 0, "1.2.3.4", 100), Stored(11, 0, "1.3.0.0", 200),
                                         Stored(20, 1, "1.2.3.4", 300)};
    EXPECT_FALSE(store_->OlderSignatures()) << "a new database starts signed by these rules";
    // The buckets and titles that today's rules give, saved before the loop overwrites them, are
    // what the regrouping has to restore.
    const std::string current0 = reports[0].bucket, current1 = reports[2].bucket;
    const std::string title0 = reports[0].cause, title1 = reports[2].cause;
    ASSERT_NE(current0, current1);
    ASSERT_FALSE(title1.empty());
    for (size_t i = 0; i < reports.size(); ++i) {
        // Reports 0 and 1, which belong together, go to older0 and older1. Report 2 keeps its
        // bucket and loses only its cause.
        if (i < 2) reports[i].bucket = "older" + std::to_string(i);  // one bucket each
        reports[i].cause.clear();
        ASSERT_EQ(store_->Add(reports[i]), ReportStore::Insert::kNew);
    }
    store_.reset();
    // Its schema migrated since, before a regrouping finished.
    ASSERT_TRUE(RunRaw(db_,
                       "DELETE FROM schema_version; INSERT INTO schema_version VALUES (4);"
                       " INSERT INTO schema_version VALUES (7);"));

    std::string error;
    store_ = OpenReportStore(db_, &error);
    ASSERT_TRUE(store_) << error;
    // The row of 4 is enough to make the signatures count as older, even beside a row of 7: a
    // current schema does not show that the reports were regrouped.
    EXPECT_TRUE(store_->OlderSignatures());
    std::string said;
    // An empty Annotator gives no symbols, so the signatures come out as they did at intake.
    // Progress goes to the callback, which collects it for the checks below.
    ASSERT_TRUE(RegroupOlderSignatures(
        store_.get(), 3, Annotator(), [&](std::string_view t) { said += t; }, &error))
        << error;
    // The third report counts as moved although its bucket stays the same, because its missing
    // title was written.
    EXPECT_NE(said.find("3 reports, 3 moved"), std::string::npos) << said;
    EXPECT_FALSE(store_->OlderSignatures());
    std::vector<std::string> ids;
    // The bucket's id is the part of a row before the first space.
    for (const std::string& row : CountedRows(store_.get())) ids.push_back(row.substr(0, row.find(' ')));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{current0, current1}));
    EXPECT_EQ(SummaryRows(store_.get()), CountedRows(store_.get()));
    BucketRow row;
    std::vector<BucketReport> list;
    ASSERT_TRUE(store_->Bucket(current0, &row, &list));
    EXPECT_EQ(row.cause, title0);
    EXPECT_EQ(list.size(), 2u);
    ASSERT_TRUE(store_->Bucket(current1, &row, &list));
    EXPECT_EQ(row.cause, title1) << "a bucket the rules keep gets its title";

    store_.reset();
    store_ = OpenReportStore(db_, &error);
    ASSERT_TRUE(store_) << error;
    // A fresh store finds the mark in the database, so it was written there and not only
    // remembered by the store that did the regrouping.
    EXPECT_FALSE(store_->OlderSignatures()) << "regrouped once";
    said.clear();
    ASSERT_TRUE(RegroupOlderSignatures(
        store_.get(), 3, Annotator(), [&](std::string_view t) { said += t; }, &error));
    // Nothing said means nothing walked: the call returns success at once when there is nothing
    // older to regroup.
    EXPECT_EQ(said, "");
}

// Symbols as the server's symbolizer gives them: every frame of the walk in one function.
Annotations OneFunction(const Report& report) {
    // Gives every address the same name, so that frames which differ only by address end up with
    // one signature. Each entry is tied to its frame by the frame's logical address line.
    Annotations annotations;
    for (const StackFrame& frame : report.parsed.frames)
        annotations.push_back({frame.logicalAddressLine, {"    Source: Handle"}, {{"Handle", "", 0, "", 0}}});
    return annotations;
}

// Stored bytes that do not inflate (a damaged file): the report says so, and regrouping reads
// the others and leaves it where it is.
TEST(ReportStoreDamage, ATextThatDoesNotInflateIsSaidSoAndKeepsItsBucket) {
    // Limited to SQLite, where the stored body can be overwritten in the file through a second
    // connection.
    std::string error;
    const std::string db = FreshStore("sqlite", "damaged_text", &error);
    ASSERT_FALSE(db.empty()) << error;
    std::unique_ptr<ReportStore> store = OpenReportStore(db, &error);
    ASSERT_TRUE(store) << error;
    // Two reports of the same bucket, so that regrouping has one it can read beside one it cannot.
    const StoredReport damaged = Stored(10, 0, "1.2.3.4", 100), whole = Stored(11, 0, "1.2.3.4", 100);
    for (const StoredReport& r : {damaged, whole}) ASSERT_EQ(store->Add(r), ReportStore::Insert::kNew);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.substr(7).c_str(), &raw), SQLITE_OK);
    // Only the body changes. The id, the bucket and the other columns stay, so the row is still
    // found and listed.
    const std::string damage = "UPDATE reports SET body = X'789C0001' WHERE id = '" + damaged.id + "'";
    EXPECT_EQ(sqlite3_exec(raw, damage.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);

    StoredReport kept;
    TextState state = TextState::kKept;
    ASSERT_TRUE(store->Report(damaged.id, &kept, &state));
    // The call itself succeeds; the damage is told through the state, apart from kRemoved and
    // kNoReport.
    EXPECT_EQ(state, TextState::kDamaged);
    ASSERT_TRUE(store->Report(whole.id, &kept, &state));
    EXPECT_EQ(state, TextState::kKept);
    RegroupCounts counts;
    ASSERT_TRUE(RegroupStore(store.get(), 3, OneFunction, &counts, &error)) << error;
    // The damaged report is counted as seen but not as moved, and it does not stop the walk. A
    // report whose text was pruned is not even counted, as the regrouping test below shows.
    EXPECT_EQ(counts.reports, 2);
    EXPECT_EQ(counts.moved, 1);
    ASSERT_TRUE(store->Report(damaged.id, &kept, &state));
    EXPECT_EQ(kept.bucket, damaged.bucket);
}

// A map, so that expected counts can be written without regard to the order of the list. A bucket
// merged into another does not appear under its own id.
std::map<std::string, int64_t> CountsByBucket(ReportStore* store) {
    std::vector<BucketRow> rows;
    EXPECT_TRUE(store->Buckets(BucketFilter(), &rows)) << store->LastError();
    std::map<std::string, int64_t> counts;
    for (const BucketRow& row : rows) counts[row.id] = row.count;
    return counts;
}

// Three buckets by address become one by the function's name, page after page (more reports
// than a page holds); the one whose text retention removed stays where it was; a second walk
// moves nothing.
TEST_P(ReportStoreTest, RegroupingMovesReportsToTheBucketsTheirSymbolsGive) {
    // Enough reports that the walk has to go from one page to the next while it moves rows, where
    // a badly kept position would skip reports or visit them twice.
    constexpr int kReports = 1100;
    std::string oldBucket;
    for (int i = 0; i < kReports; ++i) {
        // The indexes spread evenly over three buckets. Index 7, which falls in bucket 1, is the
        // only one received at 10, so pruning at 100 takes its text and no other.
        const StoredReport report = Stored(i, i % 3, "1.2.3.4", i == 7 ? 10 : 1000);
        if (i == 7) oldBucket = report.bucket;
        ASSERT_EQ(store_->Add(report), ReportStore::Insert::kNew) << store_->LastError();
    }
    int64_t pruned = 0;
    ASSERT_TRUE(store_->Prune(100, &pruned));
    ASSERT_EQ(pruned, 1);
    EXPECT_EQ(CountsByBucket(store_.get()).size(), 3u);

    StoredReport expected;
    std::string reason;
    // Works out the expected signature directly from one report. Any of the three buckets would
    // serve, as all their frames get the same name.
    ASSERT_TRUE(ReadSignature(CollectReport(0, 2), 3, OneFunction, &expected, &reason)) << reason;
    EXPECT_NE(expected.signature.find("Host.exe!Handle"), std::string::npos) << expected.signature;
    RegroupCounts counts;
    std::string error;
    ASSERT_TRUE(RegroupStore(store_.get(), 3, OneFunction, &counts, &error)) << error;
    // 1099 of 1100: without its text the pruned report cannot be signed again, so it is neither
    // read nor moved.
    EXPECT_EQ(counts.reports, kReports - 1);
    EXPECT_EQ(counts.moved, kReports - 1);
    // The pruned report is now alone in its old bucket, and the rest share the new one.
    EXPECT_EQ(CountsByBucket(store_.get()),
              (std::map<std::string, int64_t>{{expected.bucket, kReports - 1}, {oldBucket, 1}}));
    std::vector<BucketRow> rows;
    BucketFilter byText;
    byText.text = "!Handle";
    // The text filter has to find the bucket under its new name, so the move must have updated
    // what the filter searches.
    ASSERT_TRUE(store_->Buckets(byText, &rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].signature, expected.signature);

    ASSERT_TRUE(RegroupStore(store_.get(), 3, OneFunction, &counts, &error)) << error;
    EXPECT_EQ(counts.reports, kReports - 1);
    // All 1099 are read again and none is moved: a report that already has its signature is left
    // alone.
    EXPECT_EQ(counts.moved, 0);
    // Without the symbols the walk puts every report back where intake put it.
    ASSERT_TRUE(RegroupStore(store_.get(), 3, Annotator(), &counts, &error)) << error;
    EXPECT_EQ(counts.moved, kReports - 1);
    // Three buckets again; the pruned report's bucket is joined by the reports that had left it.
    EXPECT_EQ(CountsByBucket(store_.get()).size(), 3u);
}

TEST(VersionKey, ComparesFourNumbersNotText) {
    const struct {
        const char *lower, *higher;
    } ordered[] = {{"1.9.0.0", "1.10.0.0"}, {"1.0", "1.0.0.1"}, {"2", "10"}, {"1.2.3.4", "1.2.3.65535"}};
    for (const auto& o : ordered) {
        SCOPED_TRACE(std::string(o.lower) + " < " + o.higher);
        // An unreadable version has an empty key, which sorts before everything and would let the
        // next check pass for the wrong reason.
        ASSERT_FALSE(VersionKey(o.lower).empty());
        EXPECT_LT(VersionKey(o.lower), VersionKey(o.higher));
    }
    EXPECT_EQ(VersionKey("1"), VersionKey("1.0.0.0"));
    // Each part must be a number up to 65535, and there may be four at most; an empty part, a sign
    // or a letter spoils the whole version.
    for (const char* bad : {"", "1.2.3.4.5", "1..2", "1.x", "65536", "1.2.", "-1", "beta"})
        EXPECT_EQ(VersionKey(bad), "") << bad;
}

// A bucket's state as the store gives it back.
std::string StateOf(ReportStore* store, const std::string& id) {
    BucketRow row;
    std::vector<BucketReport> reports;
    EXPECT_TRUE(store->Bucket(id, &row, &reports)) << store->LastError();
    return row.triage.state;
}

// Walks one bucket through its states in sequence, each step starting from the state the one
// before left, so the order of the blocks matters.
TEST_P(ReportStoreTest, AReportReopensItsResolvedOrIgnoredBucketByItsRules) {
    std::string reason;
    const StoredReport first = Stored(1, 0, "1.9.0.0", 1000);
    ASSERT_EQ(store_->Add(first), ReportStore::Insert::kNew);
    const std::string bucket = first.bucket;
    BucketState resolved;
    resolved.state = "resolved";
    resolved.version = "1.10.0.0";
    ASSERT_EQ(store_->SetState(bucket, resolved, 2000, &reason), Triage::kDone) << reason;
    EXPECT_EQ(StateOf(store_.get(), bucket), "resolved");

    // Older than the fix by number though later as text, and the fix itself.
    HeldReport held;
    const std::pair<int, const char*> notLater[] = {{2, "1.9.0.0"}, {3, "1.10.0.0"}, {4, "1.2.0.0"}};
    for (const auto& [index, version] : notLater) {
        SCOPED_TRACE(version);
        ASSERT_EQ(store_->Add(Stored(index, 0, version, 3000), &held), ReportStore::Insert::kNew);
        EXPECT_FALSE(held.regressed);
        EXPECT_EQ(StateOf(store_.get(), bucket), "resolved");
    }
    ASSERT_EQ(store_->Add(Stored(20, 0, "1.10.0.1", 3000), &held), ReportStore::Insert::kNew);
    // Set only for the report that causes the change. The next one finds the bucket already
    // regressed and gets false, so whoever acts on this flag does so once.
    EXPECT_TRUE(held.regressed);
    EXPECT_EQ(held.bucket, bucket);
    EXPECT_EQ(StateOf(store_.get(), bucket), "regressed");
    ASSERT_EQ(store_->Add(Stored(21, 0, "1.10.0.2", 3000), &held), ReportStore::Insert::kNew);
    EXPECT_FALSE(held.regressed) << "it regressed once";

    // Resolved without a version: a report received before the resolution leaves it, one after reopens it.
    resolved.version.clear();
    ASSERT_EQ(store_->SetState(bucket, resolved, 5000, &reason), Triage::kDone) << reason;
    ASSERT_EQ(store_->Add(Stored(30, 0, "1.0.0.0", 4999), &held), ReportStore::Insert::kNew);
    EXPECT_EQ(StateOf(store_.get(), bucket), "resolved");
    ASSERT_EQ(store_->Add(Stored(31, 0, "1.0.0.0", 5000), &held), ReportStore::Insert::kNew);
    EXPECT_TRUE(held.regressed);

    // Ignored until two more reports: the second opens it.
    BucketState ignored;
    ignored.state = "ignored";
    ignored.ignoreCount = 2;
    ASSERT_EQ(store_->SetState(bucket, ignored, 6000, &reason), Triage::kDone) << reason;
    ASSERT_EQ(store_->Add(Stored(40, 0, "9.0.0.0", 6001), &held), ReportStore::Insert::kNew);
    EXPECT_EQ(StateOf(store_.get(), bucket), "ignored");
    BucketRow row;
    std::vector<BucketReport> list;
    ASSERT_TRUE(store_->Bucket(bucket, &row, &list));
    // The stored number counts down with each report: 2, then 1, and the report that would bring
    // it to 0 opens the bucket.
    EXPECT_EQ(row.triage.ignoreCount, 1) << "one report still to come";
    ASSERT_EQ(store_->Add(Stored(41, 0, "9.0.0.0", 6002), &held), ReportStore::Insert::kNew);
    EXPECT_EQ(StateOf(store_.get(), bucket), "open");
    // The end of an ignore is not a regression; the flag is only for a bucket that had been
    // resolved.
    EXPECT_FALSE(held.regressed);

    // Ignored until a time: hidden from the list and counted while it lasts, open once it passed.
    const StoredReport other = Stored(50, 1, "1.0.0.0", 6003);
    ASSERT_EQ(store_->Add(other), ReportStore::Insert::kNew);
    ignored.ignoreCount = 0;
    // Measured against the real clock, unlike the small invented times passed elsewhere in this
    // test. An hour leaves ample time for the checks that need it still to be running.
    ignored.ignoreUntil = static_cast<int64_t>(std::time(nullptr)) + 3600;
    ASSERT_EQ(store_->SetState(bucket, ignored, 7000, &reason), Triage::kDone) << reason;
    std::vector<BucketRow> rows;
    BucketTotals totals;
    ASSERT_TRUE(store_->LargestBuckets(0, 10, &rows, &totals)) << store_->LastError();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, other.bucket);
    // The ignored bucket is missing from the rows but still part of the total, and is counted once
    // more on its own.
    EXPECT_EQ(totals.buckets, 2u);
    EXPECT_EQ(totals.ignored, 1u);
    // The last argument turns the list around: only the ignored buckets are given.
    ASSERT_TRUE(store_->LargestBuckets(0, 10, &rows, &totals, true));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, bucket);
    EXPECT_EQ(rows[0].triage.state, "ignored");
    // A time already past. No report has to arrive: the state reads as open as soon as the time is
    // over, and the bucket is back in the list.
    ignored.ignoreUntil = static_cast<int64_t>(std::time(nullptr)) - 1;
    ASSERT_EQ(store_->SetState(bucket, ignored, 7000, &reason), Triage::kDone) << reason;
    EXPECT_EQ(StateOf(store_.get(), bucket), "open");
    ASSERT_TRUE(store_->LargestBuckets(0, 10, &rows, &totals));
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(totals.ignored, 0u);

    EXPECT_EQ(store_->SetState("00000000000000ff", resolved, 1, &reason), Triage::kNoBucket);
}

// Bucket 0 starts with two reports, buckets 1 and 2 with one each. Merging changes where reports
// are counted and must be fully reversible, so every step checks the counts.
TEST_P(ReportStoreTest, AMergedBucketCountsInItsTargetUntilUndone) {
    const StoredReport a1 = Stored(1, 0, "1.0.0.0", 100), a2 = Stored(2, 0, "1.0.0.0", 100),
                       b1 = Stored(3, 1, "1.0.0.0", 100), c1 = Stored(4, 2, "1.0.0.0", 100);
    for (const StoredReport& r : {a1, a2, b1, c1}) ASSERT_EQ(store_->Add(r), ReportStore::Insert::kNew);
    const std::string a = a1.bucket, b = b1.bucket, c = c1.bucket;
    // Each look at the counts also checks the summary against the reports, so a merge that updates
    // only one of them fails at that step.
    const auto counts = [&] {
        EXPECT_EQ(SummaryRows(store_.get()), CountedRows(store_.get()));
        return CountsByBucket(store_.get());
    };
    using Counts = std::map<std::string, int64_t>;
    std::string reason;
    // The first argument is merged into the second. The count of a becomes 2 + 1 = 3 and b leaves
    // the list.
    ASSERT_EQ(store_->Merge(b, a, &reason), Triage::kDone) << reason;
    EXPECT_EQ(counts(), (Counts{{a, 3}, {c, 1}}));
    HeldReport held;
    ASSERT_EQ(store_->Add(Stored(5, 1, "1.0.0.0", 100), &held), ReportStore::Insert::kNew);
    EXPECT_EQ(held.bucket, a) << "a later report of the alias lands in its target";
    EXPECT_EQ(counts(), (Counts{{a, 4}, {c, 1}}));
    BucketRow row;
    std::vector<BucketReport> list;
    ASSERT_TRUE(store_->Bucket(b, &row, &list));
    // The merged bucket can still be asked for by its own id, and says where it went.
    EXPECT_EQ(row.aliasOf, a);

    // Refused, each changing nothing.
    const struct {
        const char *what, *from, *into;
        Triage outcome;
    } refused[] = {{"into itself", a.c_str(), a.c_str(), Triage::kRefused},
                   {"a circle", a.c_str(), b.c_str(), Triage::kRefused},
                   {"merged already", b.c_str(), c.c_str(), Triage::kRefused},
                   {"no such bucket", "00000000000000ff", a.c_str(), Triage::kNoBucket},
                   {"into no such bucket", c.c_str(), "00000000000000ff", Triage::kNoBucket}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        // Emptied before each call, so that the check for a reason cannot be satisfied by the text
        // of an earlier refusal.
        reason.clear();
        EXPECT_EQ(store_->Merge(r.from, r.into, &reason), r.outcome);
        EXPECT_FALSE(reason.empty());
        // Still 4 and 1: a refused merge must not have moved part of the counts before it was
        // refused.
        EXPECT_EQ(counts(), (Counts{{a, 4}, {c, 1}}));
    }
    EXPECT_EQ(store_->Unmerge(a, &reason), Triage::kRefused) << "not merged";
    // Refused on an alias, since a state stored there would disagree with the one its target
    // shows.
    EXPECT_EQ(store_->SetState(b, BucketState{}, 1, &reason), Triage::kRefused)
        << "its state is its target's";

    // Into a bucket merged itself: counted at the end of the chain; undoing the middle brings both back.
    ASSERT_EQ(store_->Merge(c, b, &reason), Triage::kDone) << reason;
    // c points to b and b to a, so the report of c is counted in a: 4 + 1 = 5.
    EXPECT_EQ(counts(), (Counts{{a, 5}}));
    ASSERT_EQ(store_->Unmerge(b, &reason), Triage::kDone) << reason;
    // a is back to its own 2. b has 3: its first report, the one that arrived while it was merged,
    // and that of c, which is still merged into b.
    EXPECT_EQ(counts(), (Counts{{a, 2}, {b, 3}}));
    ASSERT_EQ(store_->Add(Stored(6, 2, "1.0.0.0", 100), &held), ReportStore::Insert::kNew);
    EXPECT_EQ(held.bucket, b);
    ASSERT_EQ(store_->Unmerge(c, &reason), Triage::kDone) << reason;
    // Each report is counted again in the bucket it was signed in, including the two that arrived
    // during a merge.
    EXPECT_EQ(counts(), (Counts{{a, 2}, {b, 2}, {c, 2}}));
    ASSERT_TRUE(store_->Bucket(c, &row, &list));
    EXPECT_EQ(row.aliasOf, "");
}

// A regrouping that gives reports a new bucket gives it the state, or the merge, of the
// bucket they were signed in.
TEST_P(ReportStoreTest, ARegroupKeepsStatesAndMerges) {
    // One bucket with a state, one merged into another, and one that is the target. Regrouping
    // gives the first two new ids and leaves the target alone.
    const StoredReport a1 = Stored(1, 0, "1.0.0.0", 100), b1 = Stored(2, 1, "1.0.0.0", 100),
                       c1 = Stored(3, 2, "1.0.0.0", 100);
    for (const StoredReport& r : {a1, b1, c1}) ASSERT_EQ(store_->Add(r), ReportStore::Insert::kNew);
    std::string reason;
    BucketState resolved;
    resolved.state = "resolved";
    resolved.version = "1.0.0.0";
    // The state must reach the new bucket through the move itself: no call sets anything on
    // 00000000000000aa.
    ASSERT_EQ(store_->SetState(a1.bucket, resolved, 100, &reason), Triage::kDone) << reason;
    ASSERT_EQ(store_->Merge(c1.bucket, b1.bucket, &reason), Triage::kDone) << reason;
    // Changes the bucket and the signature on a copy; the id stays, so Regroup finds the stored
    // report.
    const auto into = [](StoredReport r, const std::string& bucket) {
        r.bucket = bucket;
        r.signature = "frames " + bucket;
        return r;
    };
    int64_t moved = 0;
    ASSERT_TRUE(store_->Regroup({into(a1, "00000000000000aa"), into(c1, "00000000000000cc")}, &moved))
        << store_->LastError();
    EXPECT_EQ(moved, 2);
    EXPECT_EQ(StateOf(store_.get(), "00000000000000aa"), "resolved");
    BucketRow row;
    std::vector<BucketReport> list;
    ASSERT_TRUE(store_->Bucket("00000000000000cc", &row, &list));
    // The new bucket takes over the merge of the old one, so its report keeps being counted in the
    // target: 1 + 1 = 2 below.
    EXPECT_EQ(row.aliasOf, b1.bucket);
    EXPECT_EQ(CountsByBucket(store_.get()),
              (std::map<std::string, int64_t>{{"00000000000000aa", 1}, {b1.bucket, 2}}));
    // Regrouped again to the same buckets: nothing moves.
    ASSERT_TRUE(store_->Regroup({into(a1, "00000000000000aa"), into(c1, "00000000000000cc")}, &moved));
    // Also holds for the report in the alias: it is compared by the bucket it was signed in, not
    // by the one that counts it.
    EXPECT_EQ(moved, 0);
    // Shows that the inherited merge is a real one, which can be undone like one made by hand.
    ASSERT_EQ(store_->Unmerge("00000000000000cc", &reason), Triage::kDone) << reason;
    EXPECT_EQ(
        CountsByBucket(store_.get()),
        (std::map<std::string, int64_t>{{"00000000000000aa", 1}, {b1.bucket, 1}, {"00000000000000cc", 1}}));
    EXPECT_EQ(SummaryRows(store_.get()), CountedRows(store_.get()));
}

// A database of the fifth version takes the sixth's steps at its next open, once, and needs no
// regrouping: its reports stay, with no installation, and it keeps sessions.
TEST_P(ReportStoreTest, AFifthVersionDatabaseGainsSessionsAndKeepsItsReports) {
    ASSERT_EQ(store_->Add(Stored(1, 0, "1.2.3.4", 100)), ReportStore::Insert::kNew);
    store_.reset();
    // The steps are undone newest first, the seventh version's and then the sixth's, leaving the
    // fifth's schema with its one row of 5.
    ASSERT_TRUE(
        RunRaw(db_, std::string("DELETE FROM schema_version; INSERT INTO schema_version VALUES (5);") +
                        ToVersionSix() + kToVersionFive));
    std::string error;
    // The first open migrates. The second must find the work done, since adding the same columns
    // again would fail.
    for (int open = 0; open < 2; ++open) {
        store_ = OpenReportStore(db_, &error);
        ASSERT_TRUE(store_) << error;
        EXPECT_FALSE(store_->OlderSignatures());
    }
    std::vector<BucketRow> rows;
    ASSERT_TRUE(store_->Buckets(BucketFilter(), &rows)) << store_->LastError();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].count, 1);
    // The installation column was dropped and added anew, so the report stays but belongs to no
    // installation.
    EXPECT_EQ(rows[0].installations, 0);
    int64_t stored = 0, known = 0;
    // One accepted session shows that the table dropped above exists again.
    ASSERT_TRUE(store_->AddSessions({{std::string(32, 'a'), "0123456789abcdef", "APP.EXE", "1.2.3.4", 1, 2,
                                      SessionOutcome::kEnded, false}},
                                    &stored, &known))
        << store_->LastError();
    EXPECT_EQ(stored, 1);
}

const std::string kInstallationA(32, 'a'), kInstallationB(32, 'b'), kInstallationC(32, 'c');
constexpr int64_t kDecember = 1796083200;  // 2026-12-01T00:00:00Z

// Session n of an installation, started n hours into December.
StoredSession Session(const std::string& installation, int n, const std::string& version,
                      SessionOutcome outcome, bool hung = false, const std::string& module = "APP.EXE") {
    // The id is n as 16 hexadecimal digits, so 10 ends in 0a. Equal n under one installation is
    // the same session. Each lasts 60 seconds, and since n is also its start in hours, a range of
    // time picks sessions by number.
    char id[32];
    std::snprintf(id, sizeof(id), "%016x", n);
    return {installation, id,  module, version, kDecember + n * 3600, kDecember + n * 3600 + 60,
            outcome,      hung};
}

// One line a version: "MODULE VERSION sessions crashed abnormal hung installations failing".
std::vector<std::string> RateLines(ReportStore* store, int64_t from, int64_t to) {
    // Keeps the order the store returns, so the expected lists check the sorting of modules and
    // versions too.
    std::vector<VersionRates> rows;
    EXPECT_TRUE(store->Versions(from, to, &rows)) << store->LastError();
    std::vector<std::string> lines;
    for (const VersionRates& r : rows) {
        lines.push_back(r.module + " " + r.version + " " + std::to_string(r.sessions) + " " +
                        std::to_string(r.crashed) + " " + std::to_string(r.abnormal) + " " +
                        std::to_string(r.hung) + " " + std::to_string(r.installations) + " " +
                        std::to_string(r.failingInstallations));
    }
    return lines;
}

TEST_P(ReportStoreTest, SessionsAreKeptOnceAndCountedPerVersion) {
    using O = SessionOutcome;
    // Nine sessions over three installations, two modules and three versions. Some only hung, and
    // number 8 both crashed and hung, so that the separate counts can be told apart.
    const std::vector<StoredSession> sessions = {
        Session(kInstallationA, 1, "1.0.0.0", O::kEnded),
        Session(kInstallationA, 2, "1.0.0.0", O::kCrashed),
        Session(kInstallationA, 3, "1.0.0.0", O::kEnded, true),
        Session(kInstallationA, 4, "1.1.0.0", O::kEnded),
        Session(kInstallationB, 5, "1.0.0.0", O::kAbnormal),
        Session(kInstallationB, 6, "1.1.0.0", O::kEnded),
        Session(kInstallationB, 7, "1.1.0.0", O::kEnded, true),
        Session(kInstallationC, 8, "1.1.0.0", O::kCrashed, true),
        Session(kInstallationA, 9, "2.0.0.0", O::kEnded, false, "OTHER.EXE"),
    };
    int64_t stored = 0, known = 0;
    ASSERT_TRUE(store_->AddSessions(sessions, &stored, &known)) << store_->LastError();
    EXPECT_EQ(stored, 9);
    EXPECT_EQ(known, 0);
    const std::vector<std::string> all = {"APP.EXE 1.1.0.0 4 1 0 2 3 1", "APP.EXE 1.0.0.0 4 1 1 1 2 2",
                                          "OTHER.EXE 2.0.0.0 1 0 0 0 1 0"};
    // The widest range there is, so that no session is left out by its time.
    constexpr int64_t kAny[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    EXPECT_EQ(RateLines(store_.get(), kAny[0], kAny[1]), all);
    // By start time, both ends inclusive: sessions 4 to 7.
    EXPECT_EQ(RateLines(store_.get(), kDecember + 4 * 3600, kDecember + 7 * 3600),
              (std::vector<std::string>{"APP.EXE 1.1.0.0 3 0 0 1 2 0", "APP.EXE 1.0.0.0 1 0 1 0 1 1"}));
    EXPECT_EQ(RateLines(store_.get(), kDecember + 10 * 3600, kAny[1]), std::vector<std::string>{});

    // Sent again, also with another outcome, or twice in one batch, and after the store is
    // opened anew: the session stored first stays, counted once.
    std::vector<StoredSession> again = sessions;
    again[1].outcome = O::kEnded;
    again.push_back(Session(kInstallationC, 10, "1.1.0.0", O::kEnded));
    again.push_back(again.back());
    ASSERT_TRUE(store_->AddSessions(again, &stored, &known));
    EXPECT_EQ(stored, 1);
    // Of 11 sent, session 10 is stored once. Its second copy in the same batch counts as known,
    // together with the nine from before.
    EXPECT_EQ(known, 10);
    std::string error;
    store_.reset();
    store_ = OpenReportStore(db_, &error);
    ASSERT_TRUE(store_) << error;
    ASSERT_TRUE(store_->AddSessions(again, &stored, &known));
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(known, 11);
    EXPECT_EQ(RateLines(store_.get(), kAny[0], kAny[1]),
              (std::vector<std::string>{"APP.EXE 1.1.0.0 5 1 0 2 3 1", "APP.EXE 1.0.0.0 4 1 1 1 2 2",
                                        "OTHER.EXE 2.0.0.0 1 0 0 0 1 0"}));

    // A batch larger than one statement's rows: every row of it, once.
    std::vector<StoredSession> many;
    const std::string installationD(32, 'd');
    // Numbers from 100 on start later than all the sessions above, so the range at the end can
    // select this installation alone.
    for (int i = 0; i < 250; ++i) many.push_back(Session(installationD, 100 + i, "3.0.0.0", O::kEnded));
    ASSERT_TRUE(store_->AddSessions(many, &stored, &known));
    EXPECT_EQ(stored, 250);
    many.push_back(Session(installationD, 400, "3.0.0.0", O::kAbnormal));
    ASSERT_TRUE(store_->AddSessions(many, &stored, &known));
    // One new session among 250 known ones: a large batch has to tell them apart row by row, not
    // be taken or refused as a whole.
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(known, 250);
    EXPECT_EQ(RateLines(store_.get(), kDecember + 100 * 3600, kAny[1]),
              (std::vector<std::string>{"APP.EXE 3.0.0.0 251 0 1 0 1 1"}));
}

// A bucket's installations: the distinct ids its reports came with, none for a report without
// one, in the filtered list and the largest buckets' pages alike.
TEST_P(ReportStoreTest, BucketsCountTheInstallationsOfTheirReports) {
    // In bucket 0, four reports come from two installations and one has none; in bucket 1, two
    // come from a single one.
    const struct {
        int index, bucket;
        const char* version;
        // A reference, also for the row built from an empty temporary: brace initialization keeps
        // that temporary alive as long as the array.
        const std::string& installation;
    } reports[] = {{1, 0, "1.2.3.4", kInstallationA}, {2, 0, "1.2.3.4", kInstallationA},
                   {3, 0, "1.3.0.0", kInstallationB}, {4, 0, "1.2.3.4", std::string()},
                   {5, 1, "1.2.3.4", kInstallationC}, {6, 1, "1.2.3.4", kInstallationC}};
    for (const auto& r : reports) {
        StoredReport report = Stored(r.index, r.bucket, r.version, 100);
        // Set after preparing, as the text of a report says nothing of its installation here.
        report.installation = r.installation;
        ASSERT_EQ(store_->Add(report), ReportStore::Insert::kNew);
    }
    const auto counts = [](const std::vector<BucketRow>& rows) {
        std::vector<std::pair<int64_t, int64_t>> found;
        for (const BucketRow& row : rows) found.emplace_back(row.count, row.installations);
        return found;
    };
    std::vector<BucketRow> rows;
    ASSERT_TRUE(store_->Buckets(BucketFilter(), &rows)) << store_->LastError();
    EXPECT_EQ(counts(rows), (std::vector<std::pair<int64_t, int64_t>>{{4, 2}, {2, 1}}));
    BucketFilter version;
    version.version = "1.2.3.4";
    ASSERT_TRUE(store_->Buckets(version, &rows));
    EXPECT_EQ(counts(rows), (std::vector<std::pair<int64_t, int64_t>>{{3, 1}, {2, 1}}));
    BucketTotals totals;
    ASSERT_TRUE(store_->LargestBuckets(0, 10, &rows, &totals)) << store_->LastError();
    EXPECT_EQ(counts(rows), (std::vector<std::pair<int64_t, int64_t>>{{4, 2}, {2, 1}}));
    ASSERT_TRUE(store_->LargestBuckets(1, 10, &rows, &totals));
    // The second page must carry the right number as well, not the one that belongs to the first
    // bucket.
    EXPECT_EQ(counts(rows), (std::vector<std::pair<int64_t, int64_t>>{{2, 1}}));
}

// Two stores on the database insert into one bucket while a third moves reports into it and
// out again, each move recounting it: once all is done every summary is its reports' count.
TEST_P(ReportStoreTest, RecountsBesideInsertsIntoTheirBucketStayExact) {
    std::string error;
    // A SQLite file is one server's: its threads share the one store.
    std::unique_ptr<ReportStore> others[2];
    // For SQLite all three are the same object. Otherwise the second and third are stores of their
    // own on the same database, so that the database and not a lock inside one store has to keep
    // the counts right.
    ReportStore* stores[3] = {store_.get(), store_.get(), store_.get()};
    if (GetParam() != "sqlite") {
        for (int i = 0; i < 2; ++i) {
            others[i] = OpenReportStore(db_, &error);
            ASSERT_TRUE(others[i]) << error;
            stores[i + 1] = others[i].get();
        }
    }
    constexpr int kInserts = 400, kMoving = 20;
    std::vector<StoredReport> moving;
    for (int i = 0; i < kMoving; ++i) {
        // The indexes start at 100000, far from the 0 to 799 inserted below, so a moved report is
        // never taken for an inserted one.
        moving.push_back(Stored(100000 + i, 1, "1.2.3.4", 1));
        ASSERT_EQ(store_->Add(moving.back()), ReportStore::Insert::kNew);
    }
    // Never added as such; it only lends its bucket, signature, cause and frames to the reports
    // moved there.
    const StoredReport target = Stored(0, 0, "1.2.3.4", 1);
    const auto into = [&](const StoredReport& r, const StoredReport& bucket) {
        StoredReport moved = r;
        moved.bucket = bucket.bucket;
        moved.signature = bucket.signature;
        moved.cause = bucket.cause;
        moved.frames = bucket.frames;
        return moved;
    };
    // Counts the inserting threads still at work, so the moving loop knows when there is nothing
    // left to race with. Atomic, as is failed, because several threads touch them.
    std::atomic<int> inserting{2};
    std::atomic<int> failed{0};
    // Each thread has its own range of indexes, 0 to 399 and 400 to 799, so every insert must be
    // new; any other answer counts as failed.
    const auto insert = [&](ReportStore* store, int first) {
        for (int i = first; i < first + kInserts; ++i) {
            if (store->Add(Stored(i, 0, "1.2.3.4", 1)) != ReportStore::Insert::kNew) ++failed;
        }
        --inserting;
    };
    std::thread a(insert, stores[0], 0), b(insert, stores[1], kInserts);
    int moves = 0;
    // Moves go in, out, in, out, for as long as inserts run and at least four times, so that both
    // directions happen even when the inserts finish early.
    for (bool there = false; inserting > 0 || moves < 4; there = !there, ++moves) {
        std::vector<StoredReport> page;
        for (const StoredReport& r : moving) page.push_back(there ? r : into(r, target));
        int64_t moved = 0;
        // Does not leave the test as an ASSERT would: the two threads are still running, and
        // destroying a std::thread that was not joined ends the program.
        if (!stores[2]->Regroup(page, &moved)) ADD_FAILURE() << stores[2]->LastError();
    }
    a.join();
    b.join();
    // Read only after both joins, when no thread can change it any more.
    EXPECT_EQ(failed, 0) << stores[0]->LastError() << stores[1]->LastError();
    EXPECT_EQ(SummaryRows(store_.get()), CountedRows(store_.get())) << moves << " moves";
    // After an odd number of moves the moving reports are in the target and there is one bucket;
    // after an even number they are back in their own, which makes two.
    EXPECT_EQ(CountsByBucket(store_.get()).size(), moves % 2 == 1 ? 1u : 2u);
}

// Runs every TEST_P above once for each backend and puts its name at the end of the test's name.
// GoogleTest requires these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, ReportStoreTest, testing::ValuesIn(StoreBackends()),
                         [](const testing::TestParamInfo<std::string>& backend) { return backend.param; });

}  // namespace
