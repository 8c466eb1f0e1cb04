/*
 * Turns a set of system facts into the text lines of the report's system section.
 * WriteSystemSection puts out the heading and hands over to WriteSystemLines, which tests a flag
 * before each optional group, so a fact that was not taken leaves no line instead of a misleading
 * zero. Nothing is measured here, and the order of the calls on the writer is the order of the
 * text.
 */
#include "report/SystemSection.h"

#include "base/ReportFormat.h"

namespace zkexhand {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Rounds down, so 1,572,864 bytes print as 1. The result is narrowed to 32 bits to match the %u it
// is printed with.
uint32_t MiB(uint64_t bytes) {
    return static_cast<uint32_t>(bytes / kMiB);
}

}  // namespace

void WriteSystemLines(LineWriter& writer, const SystemFacts& facts) {
    if (facts.hasWindows) {
        if (facts.wine[0] != '\0') {
            writer.Print("    Windows: %u.%u.%u (Wine %s)\r\n", facts.major, facts.minor, facts.build,
                         facts.wine);
        } else {
            writer.Print("    Windows: %u.%u.%u\r\n", facts.major, facts.minor, facts.build);
        }
    }
    writer.Print("    Processor: %s, %u processors\r\n",
                 facts.processor[0] != '\0' ? facts.processor : "unknown", facts.processors);
    writer.Print("    Code page: %u\r\n", facts.codePage);
    if (facts.hasRunTime) {
        writer.Print("    Process: id %u, thread %u, running %u s\r\n", facts.processId, facts.threadId,
                     facts.runSeconds);
    } else {
        writer.Print("    Process: id %u, thread %u\r\n", facts.processId, facts.threadId);
    }
    // The command line can fill the line buffer on its own: it goes out in pieces.
    writer.Write("    Command line: ");
    writer.Write(facts.commandLine);
    writer.Write("\r\n");
    if (facts.hasAddressSpace) {
        writer.Print("    Address space: %u MiB free of %u MiB, largest free block %u KiB\r\n",
                     MiB(facts.space.freeBytes), MiB(facts.space.totalBytes),
                     static_cast<uint32_t>(facts.space.largestFreeBytes / 1024));
        if (!facts.space.complete)
            writer.Print("    (address space walk stopped after %u regions)\r\n", facts.space.regions);
    }
    if (facts.hasMemory) {
        writer.Print("    Commit: %u MiB free of %u MiB\r\n", MiB(facts.commitFree), MiB(facts.commitTotal));
        writer.Print("    Physical memory: %u MiB free of %u MiB\r\n", MiB(facts.physicalFree),
                     MiB(facts.physicalTotal));
    }
    // GUI counts appear only beside a handle count; without hasHandles neither branch prints, even
    // if hasGuiObjects is set.
    if (facts.hasHandles && facts.hasGuiObjects) {
        writer.Print("    Handles: %u, GDI %u, USER %u\r\n", facts.handles, facts.gdiObjects,
                     facts.userObjects);
    } else if (facts.hasHandles) {
        writer.Print("    Handles: %u\r\n", facts.handles);
    }
    // Zero means no holder was recorded; otherwise this line explains why the Wine version and GUI
    // counts are absent above.
    if (facts.loaderLockHolder != 0) {
        writer.Print("    (Wine version and GUI objects skipped: the loader lock is held by thread %u)\r\n",
                     facts.loaderLockHolder);
    }
}

void WriteSystemSection(LineWriter& writer, const SystemFacts* facts) {
    writer.Write(kSystemOpening.text);
    if (facts != nullptr) WriteSystemLines(writer, *facts);
}

}  // namespace zkexhand
