/*
 * Fills a SystemFacts with one value for each line of the report's system section, writes it
 * through a LineWriter, and compares the whole text, so order, indentation and wording all count.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestSink.h"
#include "report/SystemSection.h"

using namespace zkexhand;

namespace {

constexpr uint64_t kMiB = 1 << 20;

}  // namespace

TEST(SystemSection, OneFactALineWithTheirNames) {
    SystemFacts facts;
    facts.hasWindows = true;
    facts.major = 6;
    facts.minor = 1;
    facts.build = 7601;
    std::strcpy(facts.wine, "8.0");
    std::strcpy(facts.processor, "Some CPU");
    facts.processors = 4;
    facts.codePage = 932;
    facts.processId = 32;
    facts.threadId = 36;
    facts.hasRunTime = true;
    facts.runSeconds = 7;
    // The part before the run of x is 20 characters long and holds a tab, a CR and an LF, any of
    // which would upset the layout of one fact a line.
    const std::string commandLine = "host.exe \"a\tb\"\r\nnext" + std::string(2000, 'x');
    SetCommandLine(facts, commandLine.data(), commandLine.size());
    facts.hasAddressSpace = true;
    // Neither size is a whole number of its unit: 63 MiB + 5 bytes prints as 63 MiB, and 1536 KiB
    // + 1023 bytes as 1536 KiB, so both are rounded down. The final false adds the line about the
    // stopped walk.
    facts.space = AddressSpaceFigures{2047 * kMiB, 63 * kMiB + 5, 1536 * 1024 + 1023, 9, false};
    facts.hasMemory = true;
    facts.commitFree = 100 * kMiB;
    facts.commitTotal = 200 * kMiB;
    facts.physicalFree = 300 * kMiB;
    facts.physicalTotal = 400 * kMiB;
    facts.hasHandles = true;
    facts.handles = 12;
    StringSink sink;
    LineWriter writer(sink);
    WriteSystemLines(writer, facts);
    // Each control character becomes one question mark, so the length stays the same and 20 can be
    // taken off the limit to get the number of x's still shown.
    const std::string shown = "host.exe \"a?b\"??next" + std::string(kCommandLineShown - 20, 'x');
    EXPECT_EQ(sink.Text(),
              "    Windows: 6.1.7601 (Wine 8.0)\r\n"
              "    Processor: Some CPU, 4 processors\r\n"
              "    Code page: 932\r\n"
              "    Process: id 32, thread 36, running 7 s\r\n"
              "    Command line: " +
                  shown +
                  "\r\n"
                  "    Address space: 63 MiB free of 2047 MiB, largest free block 1536 KiB\r\n"
                  "    (address space walk stopped after 9 regions)\r\n"
                  "    Commit: 100 MiB free of 200 MiB\r\n"
                  "    Physical memory: 300 MiB free of 400 MiB\r\n"
                  "    Handles: 12\r\n");
}
