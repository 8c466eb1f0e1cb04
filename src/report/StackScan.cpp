#include "report/StackScan.h"

#include "base/ReportFormat.h"
#include "base/TextFormat.h"

namespace zkexhand {

namespace {

// One line of the section for a return address at stackAddress.
void WriteScanLine(LineWriter& writer, FrameInspector& inspector, uint32_t stackAddress, uint32_t value) {
    CodePlace place;
    if (!FindCodePlace(inspector, value, &place)) return;
    char lead[16];
    FormatText(lead, sizeof(lead), "%08X  ", stackAddress);
    WriteCodePlaceLine(writer, lead, place);
}

// The section's lines, with back-to-back repeats of a cycle of up to kMaxCycleLines values
// folded into one note. Entries wait in a short queue while they may still turn out to be
// the repeat of the lines just written; a queue that no cycle length explains lets its
// oldest entry go as a line.
class ScanListing {
  public:
    ScanListing(LineWriter& writer, FrameInspector& inspector) : writer_(writer), inspector_(inspector) {}

    // Lines written or bound to be written by what is queued.
    uint32_t Committed() const { return lines_ + queued_ + (runCount_ != 0 ? 1 : 0) + runMatched_; }

    void Add(uint32_t stackAddress, uint32_t value) {
        if (runLength_ != 0) {
            if (value == Recent(runLength_ - runMatched_)) {
                runPending_[runMatched_++] = {stackAddress, value};
                if (runMatched_ == runLength_) {
                    ++runCount_;
                    runMatched_ = 0;
                    lastRepeat_ = runPending_[0];
                }
                return;
            }
            EndRun();
        }
        queue_[queued_++] = {stackAddress, value};
        Settle();
    }

    // Writes whatever is still held back.
    void Flush() {
        EndRun();
        while (queued_ != 0) Release();
    }

  private:
    struct Entry {
        uint32_t stackAddress;
        uint32_t value;
    };

    // The value written back lines ago (1: the last one written).
    uint32_t Recent(uint32_t back) const { return history_[(historyEnd_ + kHistory - back) % kHistory]; }

    void Write(const Entry& entry) {
        WriteScanLine(writer_, inspector_, entry.stackAddress, entry.value);
        history_[historyEnd_] = entry.value;
        historyEnd_ = (historyEnd_ + 1) % kHistory;
        if (historySize_ < kHistory) ++historySize_;
        ++lines_;
    }

    // Whether the queue, as it stands, continues the lines written with period p.
    bool QueueRepeats(uint32_t p) const {
        if (p > historySize_) return false;
        for (uint32_t i = 0; i < queued_; ++i) {
            const uint32_t earlier = i >= p ? queue_[i - p].value : Recent(p - i);
            if (queue_[i].value != earlier) return false;
        }
        return true;
    }

    void Settle() {
        while (queued_ != 0) {
            bool possible = false;
            for (uint32_t p = 1; p <= kMaxCycleLines; ++p) {
                if (!QueueRepeats(p) || queued_ > p) continue;
                if (queued_ == p) {
                    // One whole repeat of the last p lines: fold it and what follows.
                    runLength_ = p;
                    runCount_ = 1;
                    runMatched_ = 0;
                    lastRepeat_ = queue_[0];
                    queued_ = 0;
                    return;
                }
                possible = true;
            }
            if (possible) return;
            Release();
        }
    }

    void Release() {
        Write(queue_[0]);
        for (uint32_t i = 1; i < queued_; ++i) queue_[i - 1] = queue_[i];
        --queued_;
    }

    // Ends a fold: the note, then the part of an unfinished repeat as lines of their own. A
    // single line seen twice is worth its own line more than a note.
    void EndRun() {
        if (runLength_ == 0) return;
        if (runLength_ == 1 && runCount_ == 1) {
            Write(lastRepeat_);
        } else {
            writer_.Print("    (the %u lines above repeat %u more times)\r\n", runLength_, runCount_);
            ++lines_;
        }
        const uint32_t pending = runMatched_;
        runLength_ = runCount_ = runMatched_ = 0;
        // A later cycle is made of lines below the note only, so that a note's "lines above"
        // are always the address lines right above it.
        historySize_ = 0;
        for (uint32_t i = 0; i < pending; ++i) Write(runPending_[i]);
    }

    static constexpr uint32_t kHistory = kMaxCycleLines;

    LineWriter& writer_;
    FrameInspector& inspector_;
    uint32_t lines_ = 0;

    uint32_t history_[kHistory] = {};
    uint32_t historyEnd_ = 0;
    uint32_t historySize_ = 0;

    Entry queue_[kMaxCycleLines] = {};
    uint32_t queued_ = 0;

    uint32_t runLength_ = 0;   // period of the cycle being folded; 0: none
    uint32_t runCount_ = 0;    // whole repeats folded so far
    uint32_t runMatched_ = 0;  // entries of the repeat under way, held in runPending_
    Entry runPending_[kMaxCycleLines] = {};
    Entry lastRepeat_ = {};  // the last whole repeat of a one-line cycle
};

// Scans [from, to) until the listing holds maxLines lines; *stop is where it stopped.
WordsEnd ScanPart(const ProcessMemory& memory, ReturnAddressTest& test, ScanListing& listing, uint32_t from,
                  uint32_t to, uint32_t* stop, uint32_t maxLines = kScanLines) {
    return ForEachStackWord(
        memory, from, to,
        [&](uint32_t at, uint32_t value) {
            if (listing.Committed() >= maxLines) return false;
            if (test.Check(value) != nullptr) listing.Add(at, value);
            return true;
        },
        stop);
}

// Where to start the part below the stack's top so that its last return addresses, which lead
// to main and the thread's start, fit the line bound: the stack address of the kScanLines-th
// return address from the top, or from when there are fewer.
uint32_t TopPartStart(const ProcessMemory& memory, ReturnAddressTest& test, uint32_t from, uint32_t to) {
    uint32_t found[kScanLines];
    uint32_t count = 0, stop = 0;
    ForEachStackWord(
        memory, from, to,
        [&](uint32_t at, uint32_t value) {
            if (test.Check(value) != nullptr) found[count++ % kScanLines] = at;
            return true;
        },
        &stop);
    return count > kScanLines ? found[count % kScanLines] : from;
}

// The symbol, or the export at the same place when the symbol is only its decorated form.
bool FindCodeName(FrameInspector& inspector, uint32_t pc, bool isReturn, char (&name)[kSymbolNameSize],
                  uint32_t* distance) {
    if (!FindSymbolAt(inspector, pc, isReturn, name, distance))
        return FindExportAt(inspector, pc, isReturn, name, distance);
    if (!EndsInCallDecoration(name)) return true;
    char exportName[kSymbolNameSize] = {};
    uint32_t exportDistance = 0;
    if (FindExportAt(inspector, pc, isReturn, exportName, &exportDistance) && exportDistance == *distance) {
        for (size_t i = 0; i < kSymbolNameSize; ++i) name[i] = exportName[i];
    }
    return true;
}

}  // namespace

bool FindCodePlace(FrameInspector& inspector, uint32_t value, CodePlace* place) {
    place->value = value;
    place->module[0] = '\0';
    place->where = SectionOffset{0, 0};
    if (!inspector.FindLogicalAddress(value, place->module, &place->where)) return false;
    place->module[kPathCapacity - 1] = '\0';
    place->name[0] = '\0';
    place->distance = 0;
    place->named = FindCallerName(inspector, value, place->name, &place->distance);
    return true;
}

void WriteCodePlaceLine(LineWriter& writer, const char* lead, const CodePlace& place) {
    if (place.named) {
        writer.Print("%s%08X  %04X:%08X  %s  %s+0x%X\r\n", lead, place.value, place.where.section,
                     place.where.offset, place.module, place.name, place.distance);
    } else {
        writer.Print("%s%08X  %04X:%08X  %s\r\n", lead, place.value, place.where.section, place.where.offset,
                     place.module);
    }
}

bool FindCallerName(FrameInspector& inspector, uint32_t value, char (&name)[kSymbolNameSize],
                    uint32_t* distance) {
    return FindCodeName(inspector, value, true, name, distance);
}

void WriteStackScan(LineWriter& writer, const ProcessMemory& memory, const CodeMap& code,
                    FrameInspector& inspector, uint32_t esp, const StackBounds& stack) {
    writer.Write(kStackScanOpening.text);
    WriteStackScanLines(writer, memory, code, inspector, esp, stack);
}

void WriteStackScanLines(LineWriter& writer, const ProcessMemory& memory, const CodeMap& code,
                         FrameInspector& inspector, uint32_t esp, const StackBounds& stack) {
    if (esp < stack.limit || esp >= stack.base) {
        writer.Print("    (ESP %08X is outside the thread's stack)\r\n", esp);
        return;
    }
    ReturnAddressTest test(memory, code);
    const uint32_t from = esp & ~3u;
    const uint32_t firstEnd = stack.base - from > kScanBytes ? from + kScanBytes : stack.base;
    uint32_t stop = from;
    ScanListing first(writer, inspector);
    const WordsEnd end = ScanPart(memory, test, first, from, firstEnd, &stop);
    first.Flush();
    if (end == WordsEnd::Unreadable || stop >= stack.base) return;
    // The rest of a deep stack: the part below the top, with a line bound of its own, so
    // that the callers of a runaway recursion show.
    const uint32_t topStart = TopPartStart(
        memory, test, stack.base - stop > kScanTopBytes ? stack.base - kScanTopBytes : stop, stack.base);
    if (topStart > stop) writer.Print("    (%u bytes of stack skipped)\r\n", topStart - stop);
    ScanListing top(writer, inspector);
    ScanPart(memory, test, top, topStart, stack.base, &stop);
    top.Flush();
}

void WriteThreadScanLines(LineWriter& writer, const ProcessMemory& memory, const CodeMap& code,
                          FrameInspector& inspector, uint32_t eip, uint32_t esp, const StackBounds* stack) {
    uint32_t lines = kThreadScanLines;
    char moduleName[kPathCapacity] = {};
    SectionOffset where{0, 0};
    if (inspector.FindLogicalAddress(eip, moduleName, &where)) {
        moduleName[kPathCapacity - 1] = '\0';
        char name[kSymbolNameSize] = {};
        uint32_t distance = 0;
        // EIP is where the thread stands, not a return address: its own code names it.
        if (FindCodeName(inspector, eip, false, name, &distance)) {
            writer.Print("--------  %08X  %04X:%08X  %s  %s+0x%X\r\n", eip, where.section, where.offset,
                         moduleName, name, distance);
        } else {
            writer.Print("--------  %08X  %04X:%08X  %s\r\n", eip, where.section, where.offset, moduleName);
        }
        --lines;
    }
    if (stack == nullptr) return;
    if (esp < stack->limit || esp >= stack->base) {
        writer.Print("    (ESP %08X is outside the thread's stack)\r\n", esp);
        return;
    }
    ReturnAddressTest test(memory, code);
    const uint32_t from = esp & ~3u;
    const uint32_t end = stack->base - from > kScanBytes ? from + kScanBytes : stack->base;
    uint32_t stop = from;
    ScanListing listing(writer, inspector);
    ScanPart(memory, test, listing, from, end, &stop, lines);
    listing.Flush();
}

}  // namespace zkexhand
