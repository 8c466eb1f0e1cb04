#include <gtest/gtest.h>

#include <map>

#include "SessionRecords.h"
#include "base/SessionFile.h"

using namespace zkexhand;

namespace {

using M = SessionMark;

// Each session of a scan as "ID-SUFFIX:outcome[+hung]@started-ended", by the process id.
std::map<uint32_t, std::string> Outcomes(const SessionFileScan& scan) {
    std::map<uint32_t, std::string> out;
    for (const Session& s : scan.sessions) {
        out[s.processId] = std::string(s.crashed   ? "crashed"
                                       : s.endMark ? "ended"
                                                   : "open") +
                           (s.hung ? "+hung" : "") + "@" + std::to_string(s.started) + "-" +
                           std::to_string(s.ended);
    }
    return out;
}

const std::string A0 = SessionRecordBytes(M::kStarted, 1, 100, 1000);
const std::string AEnd = SessionRecordBytes(M::kEnded, 1, 100, 1000, 1010);
const std::string B0 = SessionRecordBytes(M::kStarted, 2, 200, 2000);
const std::string BCrash = SessionRecordBytes(M::kCrashed, 2, 200, 2000, 2005);
const std::string BEnd = SessionRecordBytes(M::kEnded, 2, 200, 2000, 2009);
const std::string BHung = SessionRecordBytes(M::kHung, 2, 200, 2000, 2003);

}  // namespace

// The offsets the documentation gives, read by the decoder from bytes laid out by hand.
TEST(SessionFile, ReadsTheDocumentedLayout) {
    std::string bytes(kSessionRecordBytes, '\0');
    const auto put = [&](size_t at, std::initializer_list<int> values) {
        for (int value : values) bytes[at++] = static_cast<char>(value);
    };
    put(0, {'Z', 'K', 'S', 1, 3});        // format 1, crashed
    put(8, {0x78, 0x56, 0x34, 0x12, 2});  // process 0x12345678, its second session
    put(16, {1, 2, 3, 4, 5, 6, 7, 8});    // creation time
    put(24, {0x10, 0x27});                // started 10000
    put(32, {0x11, 0x27});                // crashed at 10001
    put(40, {5, 0, 6, 0, 7, 0, 8, 0});    // 5.6.7.8
    put(48, {'H', 'O', 'S', 'T', '.', 'E', 'X'});
    SealSessionRecord(&bytes);
    const SessionFileScan scan = ScanSessionFile(bytes);
    ASSERT_EQ(scan.sessions.size(), 1u);
    const Session& s = scan.sessions[0];
    EXPECT_EQ(s.Id(), "08070605040302011234567800000002");
    EXPECT_EQ(s.module, "HOST.EX");
    EXPECT_EQ(s.version, "5.6.7.8");
    EXPECT_EQ(s.started, 10000u);
    EXPECT_EQ(s.ended, 10001u);
    EXPECT_TRUE(s.crashed);
    EXPECT_EQ(SessionRecordBytes(M::kCrashed, 0x12345678, 0x0807060504030201ull, 10000, 10001, 2, "HOST.EX")
                  .substr(0, 40),
              bytes.substr(0, 40));
}

TEST(SessionFile, FindsEveryWholeRecordWhateverLiesBetween) {
    const struct {
        const char* what;
        std::string bytes;
        std::map<uint32_t, std::string> sessions;
        size_t otherFormat, stray;
    } cases[] = {
        {"ended, crashed, still open",
         A0 + B0 + AEnd + BCrash + SessionRecordBytes(M::kStarted, 3, 300, 3000),
         {{1, "ended@1000-1010"}, {2, "crashed@2000-2005"}, {3, "open@3000-0"}},
         0,
         0},
        {"cut inside the last record", A0 + B0.substr(0, 50), {{1, "open@1000-0"}}, 0, 50},
        {"a cut record, then another writer's whole one",
         A0 + B0.substr(0, 48) + AEnd,
         {{1, "ended@1000-1010"}},
         0,
         48},
        {"another program's text between records", A0 + "hello\r\n" + AEnd, {{1, "ended@1000-1010"}}, 0, 7},
        {"a record of a later format", A0 + OtherFormatRecord(2) + AEnd, {{1, "ended@1000-1010"}}, 1, 0},
        {"a mark this format does not have",
         A0 +
             [] {
                 std::string r = AEnd;
                 r[4] = 9;
                 SealSessionRecord(&r);
                 return r;
             }(),
         {{1, "open@1000-0"}},
         1,
         0},
        {"a changed byte breaks its record only",
         A0 +
             [] {
                 std::string r = AEnd;
                 r[50] ^= 1;
                 return r;
             }() +
             B0,
         {{1, "open@1000-0"}, {2, "open@2000-0"}},
         0,
         96},
        {"the end after a crash changes nothing", B0 + BCrash + BEnd, {{2, "crashed@2000-2005"}}, 0, 0},
        {"hung, then ended", B0 + BHung + BEnd, {{2, "ended+hung@2000-2009"}}, 0, 0},
        {"a mark whose start is gone stands for its session", BCrash, {{2, "crashed@2000-2005"}}, 0, 0},
        {"empty", "", {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SessionFileScan scan = ScanSessionFile(c.bytes);
        EXPECT_EQ(Outcomes(scan), c.sessions);
        EXPECT_EQ(scan.otherFormat, c.otherFormat);
        EXPECT_EQ(scan.strayBytes, c.stray);
    }
}

// Two installations in one process are two sessions.
TEST(SessionFile, TheSessionNumberTellsSessionsOfOneProcessApart) {
    const SessionFileScan scan = ScanSessionFile(SessionRecordBytes(M::kEnded, 5, 50, 500, 501, 0) +
                                                 SessionRecordBytes(M::kCrashed, 5, 50, 502, 503, 1));
    ASSERT_EQ(scan.sessions.size(), 2u);
    EXPECT_NE(scan.sessions[0].Id(), scan.sessions[1].Id());
    EXPECT_TRUE(scan.sessions[0].endMark && !scan.sessions[0].crashed);
    EXPECT_TRUE(scan.sessions[1].crashed);
}

TEST(SessionFile, CompactionDropsTheSentAndStrayBytesAndKeepsTheRest) {
    const std::string other = OtherFormatRecord(7);
    const std::string bytes = A0 + B0 + "junk" + AEnd + other + BHung + B0.substr(0, 30);
    const SessionFileScan before = ScanSessionFile(bytes);
    ASSERT_EQ(before.sessions.size(), 2u);
    const std::string kept = CompactSessionFile(bytes, {before.sessions[0].Id()}, kSessionFileBound);
    EXPECT_EQ(kept, B0 + other + BHung);
    const SessionFileScan after = ScanSessionFile(kept);
    EXPECT_EQ(Outcomes(after), (std::map<uint32_t, std::string>{{2, "open+hung@2000-0"}}));
    EXPECT_EQ(after.otherFormat, 1u);
    EXPECT_EQ(after.strayBytes, 0u);
}

// Over the bound, records of other formats go first, then whole sessions from the oldest.
TEST(SessionFile, CompactionToABoundDropsTheOldestSessionsWhole) {
    std::string bytes = OtherFormatRecord(2);
    for (uint32_t p = 1; p <= 10; ++p) {
        // Started in the reverse of the file's order: age, not place, decides.
        const uint64_t started = 10000 - p * 10;
        bytes += SessionRecordBytes(M::kStarted, p, p, started) +
                 SessionRecordBytes(M::kEnded, p, p, started, started + 1);
    }
    const struct {
        size_t bound;
        size_t otherFormat;
        std::vector<uint32_t> kept;
    } cases[] = {
        {21 * kSessionRecordBytes, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {20 * kSessionRecordBytes, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {19 * kSessionRecordBytes, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {1000, 0, {1, 2, 3, 4, 5}},
        {0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        const std::string kept = CompactSessionFile(bytes, {}, c.bound);
        EXPECT_LE(kept.size(), c.bound);
        const SessionFileScan scan = ScanSessionFile(kept);
        std::vector<uint32_t> ids;
        for (const Session& s : scan.sessions) {
            EXPECT_TRUE(s.endMark) << "a session is kept whole";
            ids.push_back(s.processId);
        }
        EXPECT_EQ(ids, c.kept);
        EXPECT_EQ(scan.otherFormat, c.otherFormat);
    }
}

TEST(SessionFile, LiesBesideTheLog) {
    const struct {
        const char* log;
        const char* expected;
    } cases[] = {
        {R"(C:\Apps\Tool\Quorvel.ZKE)", R"(C:\Apps\Tool\Quorvel.ZKS)"},
        {"logs/App_.zke", "logs/App_.ZKS"},
        {"logs.d/App", "logs.d/App.ZKS"},
        {"App", "App.ZKS"},
    };
    for (const auto& c : cases) EXPECT_EQ(SessionFilePathFor(c.log), c.expected) << c.log;
}
