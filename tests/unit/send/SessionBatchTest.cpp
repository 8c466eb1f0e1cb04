/*
 * Tests the way from session records to the request for the collector, and the id kept for an
 * installation. ScanSessionFile reads the records, FinishedSessions picks the sessions that can be
 * reported and gives each an outcome, and SessionsBody writes a range of them as JSON. Whether a
 * process still lives is asked through a callback, so the tests can set it without real processes.
 * InstallationId is tested with real files in a temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "base/Hex.h"
#include "base/SessionRecords.h"
#include "send/InstallationId.h"
#include "send/SessionBatch.h"
#include "triage/JsonText.h"

using namespace zkexhand;

namespace {

using M = SessionMark;
// The same time in each run, so the ages of the sessions are exact.
constexpr uint64_t kNow = 1800000000;

// This callback and the two after it ignore their arguments, so a case puts all processes into one
// state.
ProcessLife Gone(uint32_t, uint64_t) {
    return ProcessLife::kGone;
}
ProcessLife Running(uint32_t, uint64_t) {
    return ProcessLife::kRunning;
}
ProcessLife Unseen(uint32_t, uint64_t) {
    return ProcessLife::kUnknown;
}

}  // namespace

TEST(SessionBatch, SendsWhatEndedAndWhatCannotEndAnyMore) {
    const std::string ended = SessionRecordBytes(M::kStarted, 1, 10, kNow - 60) +
                              SessionRecordBytes(M::kEnded, 1, 10, kNow - 60, kNow - 50);
    // The crash mark decides the outcome although an end mark follows it.
    const std::string crashed = SessionRecordBytes(M::kStarted, 2, 20, kNow - 60) +
                                SessionRecordBytes(M::kCrashed, 2, 20, kNow - 60, kNow - 55) +
                                SessionRecordBytes(M::kEnded, 2, 20, kNow - 60, kNow - 54);
    const std::string open = SessionRecordBytes(M::kStarted, 3, 30, kNow - 60);
    // One second beyond the limit, which is enough to count as abandoned when the state of the
    // process is unknown.
    const std::string old = SessionRecordBytes(M::kStarted, 4, 40, kNow - kAbandonedSeconds - 1);
    // Process id 5 came back in a later process: the first one is gone.
    const std::string reused =
        SessionRecordBytes(M::kStarted, 5, 50, kNow - 60) + SessionRecordBytes(M::kStarted, 5, 51, kNow - 30);
    // A running process holds back each session without an end mark, however old it is and even if
    // its process id was used again. With an unknown state, session 4 is reported for its age and
    // the first session of process 5 because a later one has the same id; the second one, 30
    // seconds old, has to wait, as does session 3.
    const struct {
        const char* what;
        ProcessLife (*life)(uint32_t, uint64_t);
        std::map<uint32_t, std::string> expected;  // process id: outcomes in file order
    } cases[] = {
        {"processes gone",
         Gone,
         {{1, "ended"}, {2, "crashed"}, {3, "abnormal"}, {4, "abnormal"}, {5, "abnormal abnormal"}}},
        {"processes running", Running, {{1, "ended"}, {2, "crashed"}}},
        {"processes unseen", Unseen, {{1, "ended"}, {2, "crashed"}, {4, "abnormal"}, {5, "abnormal"}}},
    };
    const SessionFileScan scan = ScanSessionFile(ended + crashed + open + old + reused);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<uint32_t, std::string> got;
        // Sessions that share a process id are joined with a blank, so the comparison covers their
        // number and order too.
        for (const FinishedSession& f : FinishedSessions(scan, kNow, c.life))
            got[f.session.processId] +=
                (got[f.session.processId].empty() ? "" : " ") + std::string(f.outcome);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(SessionBatch, TheBodyIsTheCollectorsJson) {
    // The hung mark does not finish a session: process 7 goes on to end normally, and the hang is
    // left as a flag beside that outcome. Process 8 has only a start mark, made at kNow, so it is
    // finished only because Gone says its process no longer exists.
    const SessionFileScan scan =
        ScanSessionFile(SessionRecordBytes(M::kHung, 7, 0x1122, kNow - 9, kNow - 8, 0, "T\xC3\xA4st.exe") +
                        SessionRecordBytes(M::kEnded, 7, 0x1122, kNow - 9, kNow - 2) +
                        SessionRecordBytes(M::kStarted, 8, 1, kNow));
    const std::vector<FinishedSession> finished = FinishedSessions(scan, kNow, Gone);
    ASSERT_EQ(finished.size(), 2u);
    const Json body = Json::parse(SessionsBody(finished, 0, kSessionsPerRequest));
    ASSERT_EQ(body["sessions"].size(), 2u);
    const Json& first = body["sessions"][0];
    // The id starts with 0x1122 as 16 hexadecimal digits, followed by the process id 7 as 8
    // digits.
    EXPECT_EQ(first["id"], "00000000000011220000000700000000");
    EXPECT_EQ(first["module"], "T\xC3\xA4st.exe");
    EXPECT_EQ(first["version"], "1.2.3.4");
    EXPECT_EQ(first["started"], kNow - 9);
    EXPECT_EQ(first["ended"], kNow - 2);
    EXPECT_EQ(first["outcome"], "ended");
    EXPECT_EQ(first["hung"], true);
    EXPECT_EQ(body["sessions"][1]["outcome"], "abnormal");
    // No end was recorded for this session, and 0 says so.
    EXPECT_EQ(body["sessions"][1]["ended"], 0);
    // A request holds its share only.
    EXPECT_EQ(Json::parse(SessionsBody(finished, 1, kSessionsPerRequest))["sessions"].size(), 1u);
}

TEST(InstallationId, IsMadeOnceAndKept) {
    // Several test trees may run this at once.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("zke-installation-test-" + std::to_string(std::random_device()()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::string error;
    const std::string id = InstallationId(folder.string(), &error);
    EXPECT_TRUE(IsInstallationId(id)) << id << " " << error;
    // The second call finds the file made by the first and must return the same id.
    EXPECT_EQ(InstallationId(folder.string(), &error), id);
    // A file that holds no id is replaced by a new one.
    std::ofstream(folder / kInstallationFile) << "not an id\n";
    // The stream above is a temporary that closes at the end of its statement, so its text is in
    // the file before this call reads it.
    const std::string again = InstallationId(folder.string(), &error);
    EXPECT_TRUE(IsInstallationId(again));
    EXPECT_NE(again, id);
    std::filesystem::create_directories(folder / "other");
    EXPECT_NE(InstallationId((folder / "other").string(), &error), again)
        << "one a folder, from the random source";
    std::filesystem::remove_all(folder);
}
