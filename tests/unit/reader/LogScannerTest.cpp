/*
 * Feeds made-up logs to LogScanner through a read callback and checks the pieces it cuts at
 * separators. Scan calls Next until it returns false, copying each chunk into a Piece, and asks
 * IsLog only after that. The read size varies between runs, since the same log must give the same
 * pieces however its bytes arrive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reader/LogScanner.h"

using namespace zkexhand;

namespace {

struct Piece {
    uint64_t offset, size;
    size_t firstLine;
    bool report, tooLarge;
    std::string bytes;
};

// Every piece of log, fed to the scanner at most step bytes per read.
std::vector<Piece> Scan(const std::string& log, size_t step, bool* isLog = nullptr) {
    size_t at = 0;
    LogScanner scanner([&](char* buffer, size_t size) {
        // At the end of log the last term is 0, so n is 0 and the scanner gets no more bytes.
        const size_t n = std::min({size, step, log.size() - at});
        log.copy(buffer, n, at);
        at += n;
        return n;
    });
    std::vector<Piece> pieces;
    LogChunk chunk;
    while (scanner.Next(&chunk)) {
        pieces.push_back({chunk.offset, chunk.size, chunk.firstLine, chunk.report, chunk.tooLarge,
                          std::string(chunk.bytes)});
    }
    if (isLog != nullptr) *isLog = scanner.IsLog();
    return pieces;
}

const std::string kSeparator = "\r\n\r\n=========================\r\n";

}  // namespace

TEST(LogScanner, SplitsAtSeparatorsWhateverTheReadSize) {
    // Bytes before the first separator, a separator inside a longer line of '=', one at the
    // very end.
    const std::string log =
        "junk\r\n" + kSeparator + "a\r\n" + kSeparator + "b\r\n==========================\r\n" + kSeparator;
    // A step of 1 splits each separator over many reads; 1 << 20 hands the whole log over in one
    // if the scanner's buffer takes it.
    for (const size_t step : {1, 3, 7, 64, 1 << 20}) {
        SCOPED_TRACE(step);
        const std::vector<Piece> pieces = Scan(log, step);
        ASSERT_EQ(pieces.size(), 4u);
        EXPECT_FALSE(pieces[0].report);
        EXPECT_EQ(pieces[0].bytes, "junk\r\n");
        EXPECT_EQ(pieces[1].bytes, kSeparator + "a\r\n");
        EXPECT_EQ(pieces[1].offset, 6u);
        EXPECT_EQ(pieces[1].firstLine, 2u);
        EXPECT_EQ(pieces[2].bytes, kSeparator + "b\r\n==========================\r\n");
        EXPECT_EQ(pieces[3].bytes, kSeparator);
        // The junk is the log's first line, so the first separator starts at 2. It spans three
        // line ends, which with a makes 4 lines; the next report has 3 + 2 = 5, so the last starts
        // at 11.
        EXPECT_EQ(pieces[3].firstLine, 2u + 4 + 5);
        for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(pieces[i].report);
    }
}

TEST(LogScanner, SplitsALogWhoseLineEndsBecameLf) {
    const std::string lf = "\n\n=========================\n";
    // A line of '=' after CR LF then LF is neither form, and no separator.
    const std::string log = "junk\n" + lf + "a\n" + lf + "b\r\n\n=========================\n" + lf;
    for (const size_t step : {1, 5, 1 << 20}) {
        SCOPED_TRACE(step);
        const std::vector<Piece> pieces = Scan(log, step);
        ASSERT_EQ(pieces.size(), 4u);
        EXPECT_EQ(pieces[0].bytes, "junk\n");
        EXPECT_EQ(pieces[1].bytes, lf + "a\n");
        EXPECT_EQ(pieces[1].offset, 5u);
        EXPECT_EQ(pieces[2].bytes, lf + "b\r\n\n=========================\n");
        EXPECT_EQ(pieces[3].bytes, lf);
        // The CR LF followed by LF adds a blank line to the second report: 3 + 3 = 6 lines.
        EXPECT_EQ(pieces[3].firstLine, 2u + 4 + 6);
        for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(pieces[i].report);
    }
}

TEST(LogScanner, MeasuresAReportTooLargeToHoldAndGoesOn) {
    const std::string large = kSeparator + std::string(kMaxReportSize, 'x') + "\r\n";
    const std::string log = large + kSeparator + "next\r\n";
    const std::vector<Piece> pieces = Scan(log, 1 << 20);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_TRUE(pieces[0].tooLarge);
    EXPECT_TRUE(pieces[0].bytes.empty());
    EXPECT_EQ(pieces[0].size, large.size());
    EXPECT_EQ(pieces[1].offset, large.size());
    // Three separator lines and the line of x come before it; they are counted although the bytes
    // are not kept.
    EXPECT_EQ(pieces[1].firstLine, 5u);
    EXPECT_EQ(pieces[1].bytes, kSeparator + "next\r\n");
}

TEST(LogScanner, NoSeparatorInTheFirstMegabyteIsNoLog) {
    const std::vector<std::string> noLogs = {
        "",
        "no separator at all\r\n",
        std::string(kLogProbeSize, 'x') + kSeparator,
        std::string(kLogProbeSize - kSeparator.size() + 1, 'x') + kSeparator,
        "\r\n\n=========================\n",  // neither line end
    };
    for (const std::string& log : noLogs) {
        bool isLog = true;
        EXPECT_TRUE(Scan(log, 4096, &isLog).empty());
        EXPECT_FALSE(isLog);
    }
    // Here the separator ends on the last probed byte, while one x more, in noLogs, pushes its end
    // past it. The two pieces are the x run and the report.
    bool isLog = false;
    EXPECT_EQ(Scan(std::string(kLogProbeSize - kSeparator.size(), 'x') + kSeparator, 4096, &isLog).size(),
              2u);
    EXPECT_TRUE(isLog);
}
