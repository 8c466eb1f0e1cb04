/*
 * Writes a block of lines for each listed thread, each under its own guard, so that a fault in one
 * block still leaves the next thread its lines. The code map is learnt once before the loop,
 * because WriteThreadScan uses it without learning it. The heading is a separate call, to be made
 * first.
 */
#include "report/ThreadsSectionWin.h"

#include "base/ReportFormat.h"
#include "report/ReportSection.h"
#include "report/StackScanWin.h"

namespace zkexhand {

namespace {

void WriteThread(LineWriter& writer, const ThreadState& state, bool withSymbols) {
    // Without a context there are no registers to scan from, so the error code is the whole entry.
    if (!state.hasContext) {
        writer.Print("Thread %u  (no context: %08X)\r\n", state.id, state.error);
        return;
    }
    writer.Print("Thread %u  EIP=%08X  ESP=%08X  EBP=%08X\r\n", state.id, state.eip, state.esp, state.ebp);
    if (state.heldLock != nullptr)
        writer.Print("    (held the %s: let go on after its registers were taken)\r\n", state.heldLock);
    const bool known = state.stack == ThreadState::Stack::Known;
    // The EIP line comes first, then what stands in the way of the scan.
    WriteThreadScan(writer, state.eip, state.esp, known ? &state.bounds : nullptr, withSymbols);
    if (state.stack == ThreadState::Stack::NoTeb) writer.Print("    (no TEB: %08X)\r\n", state.teb);
    if (state.stack == ThreadState::Stack::TebUnreadable)
        writer.Print("    (TEB %08X cannot be read)\r\n", state.teb);
}

}  // namespace

void WriteThreadsHeading(LineWriter& writer) {
    writer.Write(kThreadsOpening.text);
}

void WriteThreadsSection(LineWriter& writer, const ThreadFacts& facts, bool withSymbols) {
    LearnReportCode();
    for (uint32_t i = 0; i < facts.listed; ++i)
        RunReportSection(writer, [&] { WriteThread(writer, facts.threads[i], withSymbols); });
    // The test also keeps the unsigned difference from wrapping: 70 in total with 64 listed gives
    // 6.
    if (facts.total > facts.listed) writer.Print("    (%u more threads)\r\n", facts.total - facts.listed);
}

}  // namespace zkexhand
