#include "report/WriteReportWin.h"

#include <cstdint>
#include <new>

#include "base/GuardedCall.h"
#include "base/LineWriter.h"
#include "base/LockOwnerWin.h"
#include "base/ReportFormat.h"
#include "base/TextFormat.h"
#include "notify/EventLogClient.h"
#include "process/DebugHelpWin.h"
#include "process/LogicalAddress.h"
#include "process/ProcessMemory.h"
#include "process/SystemFactsWin.h"
#include "report/CallStack.h"
#include "report/CallStackWin.h"
#include "report/Cause.h"
#include "report/CauseWin.h"
#include "report/CodeListing.h"
#include "report/ContextSections.h"
#include "report/ExceptionName.h"
#include "report/ModuleNameList.h"
#include "report/ModulesSectionWin.h"
#include "report/ReportHead.h"
#include "report/ReportSection.h"
#include "report/StackScanWin.h"
#include "report/SystemSection.h"
#include "report/ThreadsSectionWin.h"

namespace zkexhand {

namespace {

// Segment selectors are 16 bits; the upper half of their CONTEXT fields is not defined
// (Wine's RaiseException leaves stack bytes there), so only the selector is printed.
RegisterSet RegistersOf(const CONTEXT& c) {
    constexpr uint32_t kSelector = 0xFFFF;
    return RegisterSet{c.Eax,
                       c.Ebx,
                       c.Ecx,
                       c.Edx,
                       c.Esi,
                       c.Edi,
                       c.Eip,
                       c.SegCs & kSelector,
                       c.Esp,
                       c.SegSs & kSelector,
                       c.Ebp,
                       c.SegDs & kSelector,
                       c.SegEs & kSelector,
                       c.SegFs & kSelector,
                       c.SegGs & kSelector,
                       c.EFlags};
}

LocalTime Now() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

// A lock that a step would wait on, held by another thread now: the step is left out, with a
// line saying so, rather than wait for a thread that may never let go (the watchdog would
// end the whole report instead).
struct HeldLock {
    const char* name = nullptr;
    uint32_t owner = 0;
};
enum LockNeed : unsigned { kNeedsLoader = 1, kNeedsHeap = 2, kNeedsPeb = 4 };

// IMAGEHLP's load and its symbol loads for the modules on a stack take this much address
// space: about 32 MiB for the load and SymInitialize and 19 MiB for the walk of a small host
// with DWARF symbols under Wine, measured; below it the walk faults inside the library.
constexpr uint64_t kDebugHelpNeeds = 64ull << 20;

// Loading a library and IMAGEHLP's work wait on the loader lock and allocate from the process
// heap; opening a file by its path (the version blocks) allocates from the heap.
bool FindHeldLock(unsigned needs, HeldLock* held) {
    if ((needs & kNeedsLoader) != 0) {
        if (const uint32_t owner = OtherOwner(LoaderLockOwner())) {
            *held = HeldLock{"loader lock", owner};
            return true;
        }
    }
    if ((needs & kNeedsHeap) != 0) {
        if (const uint32_t owner = OtherOwner(ProcessHeapLockOwner())) {
            *held = HeldLock{"process heap's lock", owner};
            return true;
        }
    }
    if ((needs & kNeedsPeb) != 0) {
        if (const uint32_t owner = OtherOwner(PebLockOwner())) {
            *held = HeldLock{"PEB's lock", owner};
            return true;
        }
    }
    return false;
}

// Opening a file by its path takes the PEB's lock. A crash report lets every holder of it go on,
// so it waits for that thread at most as long as the watchdog allows; a hang report keeps the hung
// thread stopped, which may hold it, and has no watchdog over it: it waits for no holder.
unsigned PathNeeds(const CrashSite& site) {
    return site.processGoesOn ? static_cast<unsigned>(kNeedsPeb) : 0u;
}

// The summary line for the exception record, or an empty one when its address lies in no module.
size_t Summarise(const EXCEPTION_RECORD& record, char (&summary)[kSummaryCapacity]) {
    summary[0] = '\0';
    char moduleName[MAX_PATH];
    SectionOffset where;
    const uintptr_t address = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
    if (!FindLogicalAddress(address, moduleName, sizeof(moduleName), &where)) return 0;
    return FormatSummary(summary, sizeof(summary), record.ExceptionCode, ExceptionName(record.ExceptionCode),
                         static_cast<uint32_t>(address), where, moduleName);
}

// The event to the manager library. It goes out before anything is written to the log, and
// the client lives until the report is complete; it is made inside a guarded section, so it
// lives in storage of the composer's frame, not of the section's.
class CrashEvent {
  public:
    CrashEvent() = default;
    CrashEvent(const CrashEvent&) = delete;
    CrashEvent& operator=(const CrashEvent&) = delete;

    void Announce(const char* summary, const char* logPath, const char* appName) {
        char eventText[kEventTextCapacity];
        FormatEventText(eventText, sizeof(eventText), summary, logPath);
        client_ = new (storage_) EventLogClient(appName, 0);
        client_->Report("Exception", eventText, 0);
    }
    // The client's own end; nothing when Announce was cut before the client existed.
    void Release() {
        if (client_ != nullptr) client_->~EventLogClient();
        client_ = nullptr;
    }

  private:
    alignas(EventLogClient) unsigned char storage_[sizeof(EventLogClient)];
    EventLogClient* client_ = nullptr;
};

// The "Call stack" section: IMAGEHLP's walk when it can be had, else the frame-pointer walk,
// which also writes the call stack again after the cut line when IMAGEHLP's walk was cut.
// A cut while IMAGEHLP was being loaded still stands in a "Call stack" section of its own,
// so that it reads as the walk's. True when symbol handling was left running (SymCleanup is
// due).
// site: the stack, and whether the context's Eip is a return address (a report made for an
// abort call). *frugal: IMAGEHLP was left out for want of address space, so the version data must not map
// files either.
bool WriteCallStack(LineWriter& writer, const CONTEXT& context, const CrashSite& site,
                    ModuleNameList& modules, bool* frugal) {
    const bool firstIsReturn = site.abortCalled;
    const StackBounds& stack = site.stack;
    HeldLock held;
    if (FindHeldLock(kNeedsLoader | kNeedsHeap | PathNeeds(site), &held)) {
        WriteCallStackHeadings(writer);
        WriteSkipLine(writer, "Call stack by IMAGEHLP", held.name, held.owner);
        RunReportSection(writer,
                         [&] { WriteCallStackByFrames(writer, context, stack, modules, firstIsReturn); });
        return false;
    }
    const AddressSpaceFigures space = MeasureLiveAddressSpace();
    if (space.complete && space.largestFreeBytes < kDebugHelpNeeds) {
        *frugal = true;
        WriteCallStackHeadings(writer);
        WriteRoomSkipLine(writer, "Call stack by IMAGEHLP",
                          static_cast<uint32_t>(space.largestFreeBytes / 1024));
        RunReportSection(writer,
                         [&] { WriteCallStackByFrames(writer, context, stack, modules, firstIsReturn); });
        return false;
    }
    bool debugHelp = false;
    GuardedFault fault;
    const bool walked = RunGuarded(
        [&] {
            debugHelp = LoadDebugHelp();
            if (!debugHelp) return;
            CONTEXT walkContext = context;  // StackWalk changes it as it goes
            WriteCallStackByStackWalk(writer, &walkContext, stack, modules, firstIsReturn);
        },
        &fault);
    if (!walked) {
        if (!debugHelp) WriteCallStackHeadings(writer);
        WriteCutLine(writer, fault);
    }
    if (!debugHelp || !walked) {
        RunReportSection(writer,
                         [&] { WriteCallStackByFrames(writer, context, stack, modules, firstIsReturn); });
    }
    return debugHelp;
}

// Everything after the head, for a crash and a hang alike: the listing at the context's Eip,
// its thread's call stack and version data, the cause (writeCause, told whether symbol handling
// is live), the stack scan, the other threads, the modules, the system and what the application
// handed over. True when symbol handling was left running (SymCleanup is due).
template <typename WriteCause>
bool WriteReportBody(LineWriter& writer, const CONTEXT& context, const CrashSite& site,
                     WriteCause writeCause) {
    RunReportSection(writer, [&] { WriteCodeListing(writer, context.Eip); });
    ModuleNameList modules;
    bool frugal = false;
    const bool debugHelp = WriteCallStack(writer, context, site, modules, &frugal);
    HeldLock versionsHeld;
    if (FindHeldLock(kNeedsHeap | PathNeeds(site), &versionsHeld)) {
        WriteFileVersionData(writer, ModuleNameList{});
        WriteSkipLine(writer, "File Version Data", versionsHeld.name, versionsHeld.owner);
    } else if (frugal) {
        WriteFileVersionDataFromImages(writer, modules);
    } else {
        WriteFileVersionData(writer, modules);
    }
    writeCause(debugHelp);
    RunReportSection(writer, [&] { WriteStackScan(writer, context.Esp, site.stack, debugHelp); });
    RunReportSection(writer, [&] {
        WriteThreadsHeading(writer);
        if (site.threads != nullptr) WriteThreadsSection(writer, *site.threads, debugHelp);
    });
    RunReportSection(writer, [&] { WriteModulesSection(writer); });
    RunReportSection(writer, [&] { WriteSystemSection(writer, TakenSystemFacts()); });
    WriteContextSections(writer);
    return debugHelp;
}

}  // namespace

// Every section runs under the guard (RunReportSection): an exception that nothing inside it
// handles, in our code or in a library it calls, ends that section with a cut line and the
// report goes on. The cut lines of the two steps before the head (the summary's look-ups and
// the event) follow the register block.
void WriteReport(ReportPlace& place, EXCEPTION_POINTERS* pointers, const char* appName,
                 const CrashSite& site) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    const CONTEXT& context = *pointers->ContextRecord;
    LineWriter writer(place);
    // The system's figures as the crash left them, before the report loads anything.
    RunGuarded([] { TakeSystemFacts(); }, nullptr);

    GuardedFault headCuts[2];
    size_t headCutCount = 0;
    char summary[kSummaryCapacity] = {};
    size_t summaryLength = 0;
    if (!RunGuarded([&] { summaryLength = Summarise(record, summary); }, &headCuts[headCutCount])) {
        summary[0] = '\0';
        summaryLength = 0;
        ++headCutCount;
    }
    CrashEvent event;
    HeldLock eventHeld;
    const bool eventSkipped = FindHeldLock(kNeedsLoader | kNeedsHeap, &eventHeld);
    const bool eventWaits = place.EventWaitsForText();
    if (!eventSkipped && !eventWaits &&
        !RunGuarded([&] { event.Announce(summary, place.Path(), appName); }, &headCuts[headCutCount]))
        ++headCutCount;

    WriteSeparator(writer, Now());
    WriteSummary(writer, summary, summaryLength);
    WriteRegisters(writer, RegistersOf(context));
    for (size_t i = 0; i < headCutCount; ++i) WriteCutLine(writer, headCuts[i]);
    if (eventSkipped) WriteSkipLine(writer, "Event", eventHeld.name, eventHeld.owner);

    const bool debugHelp = WriteReportBody(writer, context, site, [&](bool withSymbols) {
        WriteCauseSection(writer, record, context, site, withSymbols);
    });
    RunGuarded([&] { place.Finish(); }, nullptr);
    // A cut in a late event has no line: the text is complete by then.
    if (!eventSkipped && eventWaits)
        RunGuarded([&] { event.Announce(summary, place.Path(), appName); }, nullptr);

    // The two ends write nothing; a fault in either only ends it.
    if (debugHelp) RunGuarded([] { DebugHelp.SymCleanup(GetCurrentProcess()); }, nullptr);
    RunGuarded([&] { event.Release(); }, nullptr);
}

// The same report for a thread that stopped answering, with no exception behind it: its head
// names the hang where a crash's names the exception, and no event goes out (it is no crash).
void WriteHangReport(ReportPlace& place, const CONTEXT& context, const CrashSite& site, uint32_t thread,
                     uint32_t seconds) {
    LineWriter writer(place);
    RunGuarded([] { TakeSystemFacts(); }, nullptr);
    WriteSeparator(writer, Now());
    char summary[kSummaryCapacity];
    const size_t prefix = FormatText(summary, sizeof(summary), "%s", kHangSummaryPrefix);
    const size_t length =
        prefix + FormatText(summary + prefix, sizeof(summary) - prefix, kHangFormat, thread, seconds);
    WriteSummary(writer, summary, length);
    WriteRegisters(writer, RegistersOf(context));
    const bool debugHelp = WriteReportBody(writer, context, site, [&](bool) {
        CauseFacts facts;
        facts.hungThread = thread;
        facts.hungSeconds = seconds;
        RunReportSection(writer, [&] { WriteCause(writer, facts); });
    });
    RunGuarded([&] { place.Finish(); }, nullptr);
    if (debugHelp) RunGuarded([] { DebugHelp.SymCleanup(GetCurrentProcess()); }, nullptr);
}

}  // namespace zkexhand
