#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "CollectReports.h"
#include "base/Hex.h"
#include "base/ReportFormat.h"
#include "send/SendState.h"
#include "serve/Access.h"
#include "serve/ConnectionReaper.h"
#include "serve/PrepareReport.h"
#include "serve/Scrub.h"
#include "serve/ServeHttp.h"
#include "serve/SessionBatch.h"
#include "triage/Gzip.h"
#include "triage/Sha256.h"

using namespace zkexhand;

namespace {

// The client a request's forwarding headers name, behind the two proxies 10.0.0.1 and ::1.
TEST(ClientOf, BelievesOnlyTrustedProxiesAndTakesTheRightMostOtherAddress) {
    ServeSettings settings;
    settings.trustedProxies = {"10.0.0.1", "::1"};
    const struct {
        const char* peer;
        std::vector<std::pair<const char*, const char*>> headers;
        const char* address;
        bool forwarded, secure;
    } cases[] = {
        {"127.0.0.1", {}, "127.0.0.1", false, false},
        {"::ffff:10.0.0.1", {}, "10.0.0.1", false, false},
        // From a peer that is not a proxy of ours: not believed, still forwarded.
        {"192.0.2.9", {{"X-Forwarded-For", "198.51.100.1"}}, "192.0.2.9", true, false},
        {"192.0.2.9", {{"X-Real-IP", "198.51.100.1"}}, "192.0.2.9", true, false},
        {"10.0.0.1", {{"X-Forwarded-For", "203.0.113.7, 198.51.100.1"}}, "198.51.100.1", true, false},
        // The proxies' own hops are passed over, whatever their spelling.
        {"10.0.0.1",
         {{"X-Forwarded-For", "203.0.113.7, 198.51.100.1, 0:0::1, 10.0.0.1"}},
         "198.51.100.1",
         true,
         false},
        {"10.0.0.1",
         {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.7"}},
         "203.0.113.7",
         true,
         false},
        {"10.0.0.1", {{"X-Forwarded-For", "10.0.0.1"}}, "10.0.0.1", true, false},
        {"10.0.0.1",
         {{"X-Forwarded-For", "198.51.100.1:4711"}, {"X-Forwarded-Proto", "https"}},
         "198.51.100.1",
         true,
         true},
        {"::1",
         {{"Forwarded", R"(for=203.0.113.7;proto=http, For="[2001:DB8::17]:4711";proto=https)"},
          {"X-Forwarded-For", "198.51.100.1"}},
         "2001:db8::17",
         true,
         true},
        {"::1", {{"X-Real-IP", " 198.51.100.3 "}}, "198.51.100.3", true, false},
        {"::1", {{"X-Forwarded-For", ""}}, "::1", true, false},
    };
    for (const auto& c : cases) {
        httplib::Request req;
        req.remote_addr = c.peer;
        std::string trace = c.peer;
        for (const auto& [name, value] : c.headers) {
            req.headers.emplace(name, value);
            trace += std::string(" ") + name + ": " + value;
        }
        SCOPED_TRACE(trace);
        const Client client = ClientOf(settings, req);
        EXPECT_EQ(client.address, c.address);
        EXPECT_EQ(client.forwarded, c.forwarded);
        EXPECT_EQ(client.secure, c.secure);
    }
}

TEST(GzipInflater, TakesAWholeMemberInPiecesAndRefusesTheRest) {
    // The long run of one letter packs into very few bytes, so a small piece of input can yield
    // far more output than its own size.
    const std::string text = CollectReport(1) + std::string(200000, 'x');
    const std::string gzip = GzipBytes(text);
    {
        // The bound equals the text's length exactly and must still pass; the first case of the
        // table below takes one byte off it and must fail.
        GzipInflater inflater(text.size());
        // Steps of 7 bytes split both the gzip header, at least 10 bytes, and the 8-byte trailer,
        // so the inflater has to carry its state from one Feed to the next. The last piece may be
        // shorter, as substr stops at the end.
        for (size_t at = 0; at < gzip.size(); at += 7) inflater.Feed(std::string_view(gzip).substr(at, 7));
        EXPECT_EQ(inflater.Finish(), GzipInflater::kDone);
        EXPECT_EQ(inflater.Output(), text);
    }
    // Cutting 9 bytes removes the 8-byte trailer and the last byte of the deflated data. Bytes
    // after a complete member make the whole body invalid; they are not ignored.
    const struct {
        const char* what;
        std::string body;
        size_t bound;
        GzipInflater::Status status;
    } cases[] = {
        {"one byte over the bound", gzip, text.size() - 1, GzipInflater::kTooLarge},
        {"cut short", gzip.substr(0, gzip.size() - 9), text.size(), GzipInflater::kInvalid},
        {"bytes after the member", gzip + "junk", text.size(), GzipInflater::kInvalid},
        {"not gzip", "plain text, not gzip", text.size(), GzipInflater::kInvalid},
        {"empty", "", text.size(), GzipInflater::kInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GzipInflater inflater(c.bound);
        // What Feed returns is not looked at here: Finish must still report the failure after Feed
        // has met it.
        inflater.Feed(c.body);
        EXPECT_EQ(inflater.Finish(), c.status);
        // Holds for the failing bodies too: output never grows past the bound, even when the
        // result is kTooLarge.
        EXPECT_LE(inflater.Output().size(), c.bound);
    }
}

// 1 GiB of zeros is about 1 MiB of gzip: inflating stops at the bound, not at the end.
TEST(GzipInflater, StopsABombAtTheBound) {
    std::string zeros(1 << 20, '\0');
    std::string bomb;
    {
        // The inner scope frees the 64 MiB of zeros before inflating starts.
        std::string all;
        for (int i = 0; i < 64; ++i) all += zeros;  // 64 MiB
        bomb = GzipBytes(all);
    }
    // Shows that the input itself is small, so a limit on the size of the body sent would not
    // catch it; it still inflates to 16 times the 4 MiB bound.
    ASSERT_LT(bomb.size(), 200u * 1024);
    GzipInflater inflater(4u << 20);
    // Feed itself must report the overrun, without waiting for Finish, so a caller can stop
    // reading at once.
    EXPECT_EQ(inflater.Feed(bomb), GzipInflater::kTooLarge);
    EXPECT_LE(inflater.Output().size(), 4u << 20);
}

TEST(Deflate, StoredTextComesBackWhole) {
    const std::string text = CollectReport(2);
    std::string back;
    ASSERT_TRUE(InflateBytes(DeflateBytes(text), &back));
    EXPECT_EQ(back, text);
    // The first 40 bytes are a valid beginning with no end; a stream that stops early must fail,
    // not return a partial text.
    EXPECT_FALSE(InflateBytes(DeflateBytes(text).substr(0, 40), &back));
}

// A thread's texts share one stream: each of many in a row, of other sizes, on several
// threads at once, comes back as it was.
TEST(Deflate, EachTextOfEveryThreadComesBackWhole) {
    // The threads just count mismatches, and the one expectation runs after they are joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 50; ++i) {
                std::string text = CollectReport(t * 100 + i, i % 3);
                // Sizes swing widely between neighbours, so anything left in the stream by one
                // text would show in the next. At i = 0 the text is empty; at i = 35 it is cut to
                // 245 characters and then gets 143360 letters added; at i = 36 it is a plain
                // report again.
                if (i % 5 == 0) text = text.substr(0, static_cast<size_t>(i) * 7);
                if (i % 7 == 0) text += std::string(static_cast<size_t>(i) << 12, static_cast<char>('a' + t));
                std::string back;
                if (!InflateBytes(DeflateBytes(text), &back) || back != text) ++wrong;
            }
        });
    }
    // Joining comes before wrong is read and before it goes out of scope, as the threads hold a
    // reference to it.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

// The reaper picks a connection by descriptor number and the socket's inode read from
// /proc/self/fd; the number may meanwhile have been closed and taken by a new connection.
TEST(ConnectionReaper, ShutsDownOnlyTheSocketItAgedNotOneThatTookItsNumber) {
    // Gives the link's text, such as socket:[12345], where the number is the inode. readlink adds
    // no terminator, so its length is used; a failed call gives an empty string.
    const auto link = [](int fd) {
        char target[64] = {};
        const ssize_t length =
            readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
        return std::string(target, length > 0 ? static_cast<size_t>(length) : 0);
    };
    // True once the peer has shut the connection down: a read ends instead of waiting.
    const auto ended = [](int fd) {
        char byte;
        // With the peer still open and nothing sent, recv returns -1 at once because of
        // MSG_DONTWAIT; 0 means end of stream.
        return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    };
    int old[2], taker[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, old), 0);
    // Both pairs are open at the same time, so their inodes must differ. Making this pair after
    // the close could let an inode be used again and blur the test.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, taker), 0);
    const std::string aged = link(old[0]);
    ASSERT_EQ(aged.rfind("socket:[", 0), 0u) << aged;
    // The aged connection's worker closes it; a new connection gets its number.
    const int number = old[0];
    close(old[0]);
    // Puts the second pair's socket on the old number: same descriptor number, different inode.
    ASSERT_EQ(dup2(taker[0], number), number);
    EXPECT_FALSE(ShutDownSocket(number, aged));
    EXPECT_FALSE(ended(taker[1]));
    // Its own socket, still on its number, is shut down.
    const std::string now = link(number);
    EXPECT_TRUE(ShutDownSocket(number, now));
    // Shutting down acts on the socket, not on one descriptor, so the peer sees the end although
    // taker[0] still refers to it.
    EXPECT_TRUE(ended(taker[1]));
    EXPECT_TRUE(ended(old[1]));  // closed by its worker above
    // old[0] is not listed because number is the same descriptor.
    for (const int fd : {number, old[1], taker[0], taker[1]}) close(fd);
}

TEST(ScrubPrivate, ReplacesUserNamesAndCommandLineArguments) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\Users\\alice\\app\\Host.exe", "C:\\Users\\USER\\app\\Host.exe"},
        {"d:\\users\\Bob Smith\\x.dll  Start+0x1", "d:\\users\\USER\\x.dll  Start+0x1"},
        {"C:\\Documents and Settings\\carol\\Local Settings\\a.dll",
         "C:\\Documents and Settings\\USER\\Local Settings\\a.dll"},
        {"C:\\Users\\", "C:\\Users\\"},  // no name
        // The profile folder itself, at a line's end or in quotes, names the user as well.
        {"C:\\Users\\dave\r\n", "C:\\Users\\USER\r\n"},
        {"cd \"C:\\Users\\dave\" now", "cd \"C:\\Users\\USER\" now"},
        {"C:\\Program Files\\Users\\x.exe", "C:\\Program Files\\Users\\x.exe"},
        {"two: C:\\Users\\a\\1 and E:\\Users\\b\\2", "two: C:\\Users\\USER\\1 and E:\\Users\\USER\\2"},
        // 8.3 short forms: of the folder (the name is the segment after it), of the name, and
        // the short folders after the name, which are the system's.
        {"C:\\DOCUME~1\\alice\\x.dll", "C:\\DOCUME~1\\USER\\x.dll"},
        {"C:\\DOCUME~1\\ALICES~1\\LOCALS~1\\Temp\\x.dll", "C:\\DOCUME~1\\USER\\LOCALS~1\\Temp\\x.dll"},
        {"C:\\USERS\\ALICES~1\\AppData\\x.dll", "C:\\USERS\\USER\\AppData\\x.dll"},
        {"C:\\DOCUME~\\alice\\x.dll", "C:\\DOCUME~\\alice\\x.dll"},  // not a short form
        {"C:\\DOCUMENTS\\alice\\x.dll", "C:\\DOCUMENTS\\alice\\x.dll"},
        // Forward slashes, also mixed with backslashes.
        {"C:/Users/alice/app/Host.exe", "C:/Users/USER/app/Host.exe"},
        {"c:/documents and settings/alice\\x.dll", "c:/documents and settings/USER\\x.dll"},
        // Home shares: the shares that hold users' folders by name, hidden or not, any case.
        {"\\\\server\\home$\\alice\\x.dll", "\\\\server\\home$\\USER\\x.dll"},
        {"\\\\server\\users\\alice\\x.dll", "\\\\server\\users\\USER\\x.dll"},
        {"\\\\fs.example.com\\HOMES\\Bob Smith\\x.dll", "\\\\fs.example.com\\HOMES\\USER\\x.dll"},
        {"\\\\server\\Profiles$\\alice.V2\\x.dll", "\\\\server\\Profiles$\\USER\\x.dll"},
        {"//server/home/alice/x.dll", "//server/home/USER/x.dll"},
        // Other shares keep their folders: a project or a department as often as a person.
        {"\\\\server\\builds\\release\\x.dll", "\\\\server\\builds\\release\\x.dll"},
        {"\\\\server\\homework\\alice\\x.dll", "\\\\server\\homework\\alice\\x.dll"},
        {"\\\\server\\home$", "\\\\server\\home$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ScrubPrivate(c.in), c.out);
    }
    // A name in a double-byte code page whose character's second byte is a backslash (932:
    // 0x95 0x5C; 949: 0xB1 0x5C): the whole name goes in the code page the report declares; a
    // single-byte one ends the name at that byte. A report that declares none (cut before its
    // System section) is read as double-byte, which may take a folder more.
    const struct {
        const char* codePage;  // null: none declared
        std::string in, out;
    } pages[] = {
        {"932", "C:\\Users\\\x95\x5C\x8E\xA6\\x.dll", "C:\\Users\\USER\\x.dll"},
        {"932", "\\\\server\\home$\\\x95\x5C\\x.dll", "\\\\server\\home$\\USER\\x.dll"},
        {"949", "C:\\Users\\\xB1\x5C\\x.dll", "C:\\Users\\USER\\x.dll"},
        {"1252", "C:\\Users\\\x95\x5C\x8E\xA6\\x.dll", "C:\\Users\\USER\\\x8E\xA6\\x.dll"},
        {"1252", "C:\\Users\\Ren\xE9\\app\\x.dll", "C:\\Users\\USER\\app\\x.dll"},
        {nullptr, "C:\\Users\\\x95\x5C\x8E\xA6\\x.dll", "C:\\Users\\USER\\x.dll"},
        {nullptr, "C:\\Users\\Ren\xE9\\app\\x.dll", "C:\\Users\\USER\\x.dll"},
    };
    for (const auto& c : pages) {
        SCOPED_TRACE(c.codePage == nullptr ? "none" : c.codePage);
        const std::string system = c.codePage == nullptr ? ""
                                                         : std::string(kSystemOpening.text) +
                                                               "    Code page: " + c.codePage + "\r\n";
        EXPECT_EQ(ScrubPrivate(c.in + "\r\n" + system), c.out + "\r\n" + system);
    }
    const std::string report = CollectReport(3);
    const std::string scrubbed = ScrubPrivate(report);
    EXPECT_NE(scrubbed.find("    Command line: \"C:\\Users\\USER\\app\\Host.exe\"\r\n"), std::string::npos);
    EXPECT_EQ(scrubbed.find("hunter2"), std::string::npos);
    EXPECT_EQ(scrubbed.find("alice"), std::string::npos);
    // An unquoted program keeps its first word; a command line outside the System section stays.
    EXPECT_EQ(ScrubPrivate("\r\nSystem:\r\n    Command line: Host.exe wait now\r\n    Handles: 4\r\n"),
              "\r\nSystem:\r\n    Command line: Host.exe\r\n    Handles: 4\r\n");
    EXPECT_EQ(ScrubPrivate("\r\nCause:\r\n    Command line: Host.exe wait\r\n"),
              "\r\nCause:\r\n    Command line: Host.exe wait\r\n");
}

TEST(PrepareReport, TakesOneWholeReportAndSaysWhyNot) {
    const std::string report = CollectReport(4);
    StoredReport stored;
    std::string reason;
    ASSERT_TRUE(PrepareReport(report, PrepareOptions(), 1000, &stored, &reason)) << reason;
    // Of what is kept: the name the sender's bytes hold cannot be guessed back from the id, and
    // the same report from another user is the same text.
    EXPECT_EQ(stored.id, Sha256Hex(stored.text));
    EXPECT_NE(stored.id, Sha256Hex(report));
    std::string otherUser = report;
    otherUser.replace(otherUser.find("alice"), 5, "bob");
    StoredReport bob;
    ASSERT_TRUE(PrepareReport(otherUser, PrepareOptions(), 1000, &bob, &reason)) << reason;
    EXPECT_EQ(bob.id, stored.id);
    EXPECT_FALSE(stored.cut);
    EXPECT_EQ(stored.timeLocal, "2026-12-01T00:00:04.004");
    EXPECT_EQ(stored.code, "C0000005");
    EXPECT_EQ(stored.module, "Host.exe");
    EXPECT_EQ(stored.address, "01:000005B3");
    EXPECT_EQ(stored.mainModule, "Host.exe");
    EXPECT_EQ(stored.version, "1.2.3.4");
    EXPECT_EQ(stored.os, "Windows 10.0.19045 (Wine 9.0)");
    EXPECT_EQ(stored.cause, "C++ exception: class order_error");
    EXPECT_EQ(stored.text, ScrubPrivate(report));

    StoredReport other, moved, kept2;
    ASSERT_TRUE(PrepareReport(CollectReport(5), PrepareOptions(), 1000, &other, &reason));
    ASSERT_TRUE(PrepareReport(CollectReport(5, 1), PrepareOptions(), 1000, &moved, &reason));
    EXPECT_EQ(other.bucket, stored.bucket);
    EXPECT_NE(moved.bucket, stored.bucket);
    PrepareOptions keepPrivate;
    keepPrivate.keepPrivate = true;
    ASSERT_TRUE(PrepareReport(report, keepPrivate, 1000, &kept2, &reason));
    EXPECT_EQ(kept2.text, report);

    const std::string cut = report.substr(0, report.size() / 2);
    // Found by the intake's fuzzer: the reader takes a NUL inside a module's path, which
    // PostgreSQL's text columns refuse, so the report could not be stored there.
    std::string nul = report;
    nul.replace(nul.find("Host.exe"), 8, std::string("Ho\0st.exe", 9));
    const struct {
        const char* what;
        std::string body;
    } bad[] = {
        {"empty", ""},
        {"garbage", "hello, this is not a report\r\n"},
        {"two reports", report + report},
        {"bytes that are not text", std::string("\r\n\r\n=========================\r\n\0\1\2\xff", 33)},
        {"LF line ends", "\n\n=========================\n12/1/2026  1:00:00:000\n"},
        {"a NUL byte in a field", nul},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        reason.clear();
        EXPECT_FALSE(PrepareReport(c.body, PrepareOptions(), 1000, &stored, &reason));
        EXPECT_FALSE(reason.empty());
    }
    // A report whose writer died, cut inside a line, is taken as far as it goes.
    EXPECT_TRUE(PrepareReport(cut.substr(0, cut.rfind('\n') + 5), PrepareOptions(), 1000, &stored, &reason))
        << reason;
}

// The report's own code page governs scrubbing: a path under a name whose second byte is a
// backslash keeps nothing of the name, in the whole report and in a copy cut before the System
// section that declares the code page; the copies name one crash also where the two scrub the
// summary's path differently (a 1252 name ending in 0xE9).
TEST(PrepareReport, ScrubsInTheCodePageTheReportDeclares) {
    const struct {
        const char* codePage;
        std::string name, left;  // the name, and what of it the copies must not keep
    } cases[] = {{"932", "\x95\x5C\x8E\xA6", "\x8E\xA6"}, {"1252", "Ren\xE9", "Ren"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codePage);
        Sections s;
        for (std::string& line : s.system) {
            if (line == "    Code page: 1252") line = std::string("    Code page: ") + c.codePage;
        }
        for (Lines* section : {&s.head, &s.modules}) {
            for (std::string& line : *section) {
                const size_t at = line.find("Z:\\app\\Host.exe");
                if (at != std::string::npos) line.replace(at, 3, "C:\\Users\\" + c.name + "\\");
            }
        }
        const std::string report = s.Text();
        ASSERT_NE(report.find("C:\\Users\\" + c.name + "\\app\\Host.exe"), std::string::npos);
        StoredReport whole, cut;
        std::string reason;
        ASSERT_TRUE(PrepareReport(report, PrepareOptions(), 1000, &whole, &reason)) << reason;
        ASSERT_TRUE(PrepareReport(CutCopy(report, 20), PrepareOptions(), 1000, &cut, &reason)) << reason;
        EXPECT_NE(whole.text.find("Faulting module is C:\\Users\\USER\\app\\Host.exe"), std::string::npos);
        EXPECT_NE(whole.text.find("C:\\Users\\USER\\app\\Host.exe\r\n"), std::string::npos);
        EXPECT_EQ(whole.text.find(c.left), std::string::npos);
        EXPECT_EQ(cut.text.find(c.left), std::string::npos);
        EXPECT_EQ(cut.crash, whole.crash);
    }
}

// Every copy of one crash, cut anywhere after its head or whole, has one crash key, and no
// other crash shares it; a copy cut inside its head has none (nothing tells its crash).
TEST(PrepareReport, NamesTheCrashOfCutAndWholeCopiesAlike) {
    const std::string whole = CollectReport(6);
    StoredReport w, other;
    std::string reason;
    ASSERT_TRUE(PrepareReport(whole, PrepareOptions(), 1000, &w, &reason)) << reason;
    ASSERT_TRUE(PrepareReport(CollectReport(7), PrepareOptions(), 1000, &other, &reason)) << reason;
    EXPECT_FALSE(w.cut);
    EXPECT_EQ(w.crash.size(), 64u);
    EXPECT_NE(other.crash, w.crash);
    for (const size_t lines : {15, 16, 40, 93}) {
        SCOPED_TRACE(lines);
        StoredReport cut;
        ASSERT_TRUE(PrepareReport(CutCopy(whole, lines), PrepareOptions(), 1000, &cut, &reason)) << reason;
        EXPECT_TRUE(cut.cut);
        EXPECT_EQ(cut.crash, w.crash);
        EXPECT_NE(cut.id, w.id);
    }
    StoredReport headless;
    ASSERT_TRUE(PrepareReport(CutCopy(whole, 3), PrepareOptions(), 1000, &headless, &reason)) << reason;
    EXPECT_TRUE(headless.cut);
    EXPECT_EQ(headless.crash, "");
}

// Gives each test a directory of its own, named after the test, and a path in it where no file
// exists yet.
class SendStateFile : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("zke-sendstate-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run may have left if it ended before TearDown.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "A.ZKE.sent").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(SendStateFile, ComesBackAsWrittenWithNoTemporaryLeft) {
    SendState state;
    state.marks[ReportKey("one")] = SendState::kSent;
    state.marks[ReportKey("two")] = SendState::kRefused;
    state.day = "2026-12-26";
    state.sentOnDay = 7;
    state.retryAfter = 1798000000;
    std::string error;
    ASSERT_TRUE(SaveSendState(path_, state, &error)) << error;
    // The path plus .tmp is where a leftover temporary would be; after a successful save it must
    // be gone.
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
    SendState back;
    ASSERT_TRUE(LoadSendState(path_, &back, &error)) << error;
    EXPECT_EQ(back.marks, state.marks);
    EXPECT_EQ(back.day, state.day);
    EXPECT_EQ(back.sentOnDay, 7u);
    EXPECT_EQ(back.retryAfter, state.retryAfter);
    // One trailing space is enough to give a report another key, and so a mark of its own.
    EXPECT_NE(ReportKey("one"), ReportKey("one "));
}

TEST_F(SendStateFile, GarbageOrTruncatedStartsOver) {
    SendState state;
    state.marks[ReportKey("one")] = SendState::kSent;
    std::string error;
    ASSERT_TRUE(SaveSendState(path_, state, &error));
    std::string whole;
    {
        std::ifstream in(path_, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    // In turn: a file four bytes short, one with no known line, a complete one with text after its
    // end, and one with proper first and last lines around a sent line that lacks its key.
    const std::string cases[] = {whole.substr(0, whole.size() - 4), "garbage\n", whole + "sent x\n",
                                 std::string("zke send state 1\nsent\nend\n")};
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is loaded.
        std::ofstream(path_, std::ios::binary) << text;
        SendState back;
        // A mark set beforehand shows that a failed load empties the state and does not leave old
        // marks in place.
        back.marks["stale"] = SendState::kSent;
        std::string problem;
        EXPECT_FALSE(LoadSendState(path_, &back, &problem));
        EXPECT_NE(problem.find("starts over"), std::string::npos);
        EXPECT_TRUE(back.marks.empty());
    }
    // A file that does not exist loads successfully, unlike a damaged one, which returns false
    // with a message.
    std::filesystem::remove(path_);
    SendState none;
    EXPECT_TRUE(LoadSendState(path_, &none, &error));  // a log never sent
}

// The span of ?since= and ?until= over session start times: a prefix stands for every second
// it covers, the whole of until's included.
TEST(ReadTimeSpan, APrefixCoversEverySecondItNames) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    const struct {
        const char* since;
        const char* until;
        int64_t from, to;
    } cases[] = {
        {"", "", kMin, kMax},
        {"2026-12-01", "2026-12-01", 1796083200, 1796083200 + 86399},
        {"2000-02-29", "", 951782400, kMax},  // a leap day
        {"1969-12-31", "", -86400, kMax},
        {"", "2026-12-01T10", kMin, 1796083200 + 11 * 3600 - 1},
        {"2026-12-01T10:30", "2026-12-01T10:30", 1796121000, 1796121000 + 59},
        {"2026-12-01T10:30:00", "2026-12-01T10:30:00.999", 1796121000, 1796121000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.since) + " .. " + c.until);
        httplib::Request req;
        if (*c.since) req.params.emplace("since", c.since);
        if (*c.until) req.params.emplace("until", c.until);
        int64_t from = 0, to = 0;
        std::string reason;
        ASSERT_TRUE(ReadTimeSpan(req, &from, &to, &reason)) << reason;
        EXPECT_EQ(from, c.from);
        EXPECT_EQ(to, c.to);
    }
    httplib::Request bad;
    bad.params.emplace("until", "yesterday");
    int64_t from = 0, to = 0;
    std::string reason;
    EXPECT_FALSE(ReadTimeSpan(bad, &from, &to, &reason));
    EXPECT_EQ(reason, "until needs a date: YYYY-MM-DD or YYYY-MM-DDThh:mm:ss");
}

const char kSessionOk[] =
    R"({"id": "0123456789abcdef", "module": "APP.EXE", "version": "1.0.0.0", "started": 1796083200,)"
    R"( "ended": 0, "outcome": "abnormal", "hung": true})";

// One session of the batch with a member replaced: {"sessions": [kSessionOk with NAME: VALUE]}.
std::string WithMember(const std::string& name, const std::string& value) {
    std::string session = kSessionOk;
    const size_t at = session.find("\"" + name + "\": ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no member " << name;
        return "";
    }
    const size_t from = at + name.size() + 4;
    const size_t end = session.find_first_of(",}", session[from] == '"' ? session.find('"', from + 1) : from);
    return R"({"sessions": [)" + session.substr(0, from) + value + session.substr(end) + "]}";
}

TEST(ReadSessionBatch, TakesTheSessionsAndRefusesABatchWithAnyWrongMember) {
    std::vector<StoredSession> sessions;
    std::string reason;
    const std::string installation(32, 'a');
    ASSERT_TRUE(ReadSessionBatch(
        std::string(R"({"sessions": [)") + kSessionOk + "," + WithMember("outcome", "\"crashed\"").substr(14),
        installation, &sessions, &reason))
        << reason;
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].installation, installation);
    EXPECT_EQ(sessions[0].id, "0123456789abcdef");
    EXPECT_EQ(sessions[0].module, "APP.EXE");
    EXPECT_EQ(sessions[0].version, "1.0.0.0");
    EXPECT_EQ(sessions[0].started, 1796083200);
    EXPECT_EQ(sessions[0].ended, 0);
    EXPECT_EQ(sessions[0].outcome, SessionOutcome::kAbnormal);
    EXPECT_TRUE(sessions[0].hung);
    EXPECT_EQ(sessions[1].outcome, SessionOutcome::kCrashed);
    ASSERT_TRUE(ReadSessionBatch(R"({"sessions": []})", installation, &sessions, &reason));
    EXPECT_TRUE(sessions.empty());

    std::string tooMany = R"({"sessions": [)";
    for (size_t i = 0; i <= kMaxSessionsPerBatch; ++i) tooMany += std::string(i ? "," : "") + kSessionOk;
    tooMany += "]}";
    const struct {
        std::string body;
        const char* says;
    } refused[] = {
        {"", "not a JSON object"},
        {"[]", "not a JSON object"},
        {R"({"sessions": [)", "not a JSON object"},
        {R"({"session": []})", "no \"sessions\" array"},
        {R"({"sessions": {}})", "no \"sessions\" array"},
        {R"({"sessions": [1]})", "session 0: a session that is not an object"},
        {tooMany, "more than 1000 sessions"},
        {WithMember("id", "\"0123456789abcde\""), "id:"},  // 15 digits
        {WithMember("id", "\"" + std::string(65, 'a') + "\""), "id:"},
        {WithMember("id", "\"0123456789ABCDEF\""), "id:"},
        {WithMember("id", "1234567890123456"), "id:"},
        {WithMember("module", "\"\""), "module:"},
        {WithMember("module", "\"A\\u0001.EXE\""), "module:"},
        {WithMember("module", "\"" + std::string(261, 'a') + "\""), "module:"},
        {WithMember("version", "\"1.0-beta\""), "version:"},
        {WithMember("version", "1"), "version:"},
        {WithMember("started", "-1"), "started:"},
        {WithMember("started", "1.5"), "started:"},
        {WithMember("started", "\"1796083200\""), "started:"},
        {WithMember("started", "253402300800"), "started:"},
        {WithMember("ended", "18446744073709551615"), "ended:"},
        {WithMember("ended", "null"), "ended:"},
        {WithMember("outcome", "\"hung\""), "outcome:"},
        {WithMember("hung", "1"), "hung:"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.body.substr(0, 200));
        EXPECT_FALSE(ReadSessionBatch(c.body, installation, &sessions, &reason));
        EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
        EXPECT_TRUE(sessions.empty());
    }
}

TEST(IsInstallationId, ExactlyThirtyTwoLowerCaseHexDigits) {
    EXPECT_TRUE(IsInstallationId("0123456789abcdef0123456789abcdef"));
    for (const char* bad : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                            "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcdeg"})
        EXPECT_FALSE(IsInstallationId(bad)) << bad;
}

}  // namespace
