/*
 * Runs a host program once per SIMD or two-byte instruction scenario, lets it crash, and checks
 * the disassembly listing in the report it leaves. Each case holds the exception code, the
 * faulting instruction and those that follow it. The test body starts the host and reads back the
 * single report, then hands it to CheckListing, which compares the parsed listing first and the
 * raw body lines second, so both must agree with the same table.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

// A listed instruction: its bytes and its text as the words after them.
struct Instruction {
    const char* bytes;
    const char* text;
};

struct SimdCase {
    // Passed to the host as its first argument, and also the suffix of the log's name, so each
    // case has its own log.
    const char* scenario;
    uint32_t code;
    Instruction faulting;
    std::vector<Instruction> after;  // the instructions the host wrote after it
};

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The listing's marked line and those after it: each starts where the one before ends.
void CheckListing(const Report& r, const SimdCase& c) {
    const std::vector<ListingLine>& listing = r.parsed.listing;
    // The list's size means that no marked line was found; the assertion after the loop rejects
    // it.
    size_t marked = listing.size();
    for (size_t i = 0; i < listing.size(); ++i) {
        if (listing[i].marked) marked = i;
        if (i > 0 && !listing[i].failed) {
            // The bytes are hex text, two characters each: "0f2800" has six, so the next address
            // is 3 higher.
            EXPECT_EQ(listing[i].address, listing[i - 1].address + listing[i - 1].bytes.size() / 2) << i;
        }
    }
    ASSERT_LT(marked, listing.size());
    EXPECT_EQ(listing[marked].address, r.eip);
    EXPECT_EQ(listing[marked].bytes, c.faulting.bytes);
    for (size_t k = 0; k < c.after.size(); ++k) {
        ASSERT_LT(marked + 1 + k, listing.size());
        EXPECT_EQ(listing[marked + 1 + k].bytes, c.after[k].bytes) << k;
    }
    // The text of those lines, in the body as written.
    std::vector<const Instruction*> expected{&c.faulting};
    for (const Instruction& i : c.after) expected.push_back(&i);
    // Counts the lines matched so far; while it is 0, lines are skipped until one starts with the
    // arrow.
    size_t next = 0;
    for (const std::string& line : r.body) {
        const std::vector<std::string> words = Words(line);
        if (next == 0 && (words.empty() || words[0] != "------>")) continue;
        if (next == expected.size()) break;
        const size_t first = next == 0 ? 3 : 2;  // marker, address, bytes
        ASSERT_GT(words.size(), first) << line;
        // Rejoining the words with single spaces keeps column padding out of the comparison.
        std::string text = words[first];
        for (size_t w = first + 1; w < words.size(); ++w) text += " " + words[w];
        EXPECT_EQ(words[first - 1], expected[next]->bytes) << line;
        EXPECT_EQ(text, expected[next]->text) << line;
        ++next;
    }
    EXPECT_EQ(next, expected.size()) << "the marked line and the lines after it";
}

}  // namespace

TEST(SimdListing, NamesTheFaultingInstructionAndTheLinesAfterIt) {
    const SimdCase kCases[] = {
        {"movaps",
         0xC0000005,
         {"0f2800", "movaps xmm0,[eax]"},
         {{"0f57c9", "xorps xmm1,xmm1"}, {"f20f1100", "movsd qword ptr [eax],xmm0"}}},
        {"ud2", 0xC000001D, {"0f0b", "ud2"}, {{"0f44c1", "cmovz eax,ecx"}}},
        {"divss", 0xC00002B5, {"f30f5ec1", "divss xmm0,xmm1"}, {{"f30f2cc0", "cvttss2si eax,xmm0"}}},
    };
    for (const SimdCase& c : kCases) {
        SCOPED_TRACE(c.scenario);
        const std::string app = std::string("Simd-") + c.scenario;
        // A log left by an earlier run could break the check for exactly one report.
        RemoveLog(app);
        const HostRun run = RunHost("SimdHost.exe", std::string(c.scenario) + " " + app);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, kCrashExitCode);
        std::vector<Report> reports;
        std::string error;
        ASSERT_TRUE(ReadReports(ReadWholeFile(LogPathOf(app)), &reports, &error)) << error;
        ASSERT_EQ(reports.size(), 1u);
        const Report& r = reports[0];
        ASSERT_TRUE(r.hasSummary);
        EXPECT_EQ(r.summary.code, c.code);
        CheckListing(r, c);
    }
}
