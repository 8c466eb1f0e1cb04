#include "reader/BodySections.h"
#include "reader/LineMatch.h"

namespace zkexhand::sections {

namespace {

// "    (%u more threads)"
bool IsMoreThreadsNote(std::string_view text, uint32_t* count) {
    LineMatch m(text);
    return m.Literal("    (") && m.Decimal(10, count) && m.Literal(" more threads)") && m.End();
}

bool IsThreadLine(std::string_view text) {
    return StartsWith(text, "Thread ");
}

// A thread's scan lines run up to the next thread or the more-threads note.
bool EndsThreadScan(std::string_view line) {
    uint32_t more = 0;
    return IsThreadLine(line) || IsMoreThreadsNote(line, &more);
}

// "Thread %u  EIP=%08X  ESP=%08X  EBP=%08X" or "Thread %u  (no context: %08X)", then the
// EIP line, the thread's notes and its scan lines. A cut ends the thread.
bool ReadThread(BodyCursor& in, ReportBody* body, ThreadEntry* thread) {
    LineMatch m(in.Line());
    if (!m.Literal("Thread ") || !m.Decimal(10, &thread->id) || !m.Literal("  "))
        return in.Fail("thread line expected");
    LineMatch none(m.Rest());
    if (none.Literal("(no context: ") && none.Hex8(&thread->error) && none.Literal(")") && none.End()) {
        in.Next();
        return TakeCut(in, "threads", body, &thread->cut);
    }
    if (!m.Literal("EIP=") || !m.Hex8(&thread->eip) || !m.Literal("  ESP=") || !m.Hex8(&thread->esp) ||
        !m.Literal("  EBP=") || !m.Hex8(&thread->ebp) || !m.End())
        return in.Fail("thread line expected");
    thread->hasContext = true;
    in.Next();
    if (!TakeCut(in, "threads", body, &thread->cut)) return false;
    if (thread->cut) return true;
    // Notes of the thread may stand before and after its EIP line.
    uint32_t more = 0;
    const auto takeNotes = [&] {
        while (!in.AtEnd() && !IsEspOutsideNote(in.Line()) && !IsMoreThreadsNote(in.Line(), &more) &&
               TakeNote(in, &thread->notes)) {
        }
    };
    takeNotes();
    LineMatch eip(in.Line());
    if (!in.AtEnd() && eip.Literal("--------  ")) {
        if (!ParseCodePlace(eip.Rest(), &thread->eipLine) || thread->eipLine.value != thread->eip)
            return in.Fail("EIP line expected");
        thread->eipLine.atEip = true;
        thread->eipLine.place = in.Place();
        thread->hasEipLine = true;
        in.Next();
    }
    takeNotes();
    thread->scan.present = true;
    return ReadScanLines(in, body, "threads", thread->scan, EndsThreadScan, &thread->cut);
}

}  // namespace

bool ReadThreads(BodyCursor& in, ReportBody* body) {
    ThreadsSection& section = body->threads;
    section.present = true;
    while (!in.AtEnd() && !in.Line().empty()) {
        bool cut = false;
        if (!TakeCut(in, "threads", body, &cut)) return false;
        // A cut, or skip lines that ended the section.
        if (cut || in.AtEnd() || in.Line().empty()) continue;
        if (section.moreThreads != 0) return in.Fail("nothing follows the more-threads note");
        if (IsMoreThreadsNote(in.Line(), &section.moreThreads)) {
            in.Next();
            continue;
        }
        section.threads.emplace_back();
        if (!ReadThread(in, body, &section.threads.back())) return false;
        const size_t count = section.threads.size();
        if (count > 1 && section.threads[count - 1].id <= section.threads[count - 2].id)
            return in.Fail("threads follow in rising id order");
    }
    return true;
}

}  // namespace zkexhand::sections
