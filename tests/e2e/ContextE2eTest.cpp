// What the application told the reporter, in the report of its crash: with the process heap
// sound, ruined or locked, and with eight threads still writing while the report is made.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ContextHostText.h"
#include "E2eHarness.h"
#include "reader/ReportReader.h"

using namespace zkexhand;

namespace {

// The attached file's last kAttachedTail bytes as the reader gives them back: lines, each
// ending in '\n' (a CR before a LF is part of the line end).
std::string ExpectedTail() {
    const std::string text = AttachedFileText();
    const std::string tail = text.substr(text.size() - kAttachedTail);
    std::string lines;
    for (size_t i = 0; i < tail.size(); ++i) {
        // Only a CR directly before a LF is dropped; a lone CR would stay in the text.
        if (tail[i] == '\r' && i + 1 < tail.size() && tail[i + 1] == '\n') continue;
        lines += tail[i];
    }
    // The file has no line end after its last line, but the reader gives every line one, so it is
    // added here.
    return lines + "\n";
}

// Returns the first entry with this key, or null. The pointer points into context and is valid
// only as long as that object.
const AnnotationEntry* Find(const ContextSections& context, const std::string& key) {
    for (const AnnotationEntry& a : context.annotations) {
        if (a.key == key) return &a;
    }
    return nullptr;
}

// A failed ASSERT leaves only this helper, and the calling test goes on with its own checks.
void CheckAnnotations(const ContextSections& context) {
    ASSERT_TRUE(context.hasAnnotations);
    std::set<std::string> keys;
    // A second insert of the same key gives false. The host sets "shared" 800 times from four
    // threads, so this shows that setting a key again replaces its value instead of adding an
    // entry.
    for (const AnnotationEntry& a : context.annotations) EXPECT_TRUE(keys.insert(a.key).second) << a.key;
    const AnnotationEntry* phase = Find(context, "phase");
    ASSERT_NE(phase, nullptr);
    EXPECT_EQ(phase->value, "before install");
    for (int t = 0; t < 4; ++t) {
        const AnnotationEntry* own = Find(context, "thread" + std::to_string(t));
        ASSERT_NE(own, nullptr) << t;
        EXPECT_EQ(own->value, "value of thread " + std::to_string(t));
    }
    const AnnotationEntry* shared = Find(context, "shared");
    ASSERT_NE(shared, nullptr);
    // Which of the four threads wrote last is not fixed, so only the common start of the value is
    // checked.
    EXPECT_EQ(shared->value.substr(0, 5), "from ");
    const AnnotationEntry* odd = Find(context, kOddKey);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->value, kOddValue);
}

void CheckAttachedFiles(const ContextSections& context, const std::string& app) {
    ASSERT_TRUE(context.hasAttachedFiles);
    // The entries are expected in the order the host attached them: the existing file first, then
    // the missing one.
    ASSERT_EQ(context.attachedFiles.size(), 2u);
    const AttachedFileEntry& present = context.attachedFiles[0];
    EXPECT_TRUE(EndsWithNoCase(present.path, "\\" + AttachedFileName(app))) << present.path;
    ASSERT_TRUE(present.read) << present.why;
    EXPECT_EQ(present.size, AttachedFileText().size());
    EXPECT_EQ(present.tailBytes, kAttachedTail);
    EXPECT_EQ(present.tail, ExpectedTail());
    EXPECT_TRUE(present.notes.empty());
    const AttachedFileEntry& missing = context.attachedFiles[1];
    EXPECT_TRUE(EndsWithNoCase(missing.path, "\\" + MissingFileName(app))) << missing.path;
    EXPECT_FALSE(missing.read);
    // The first 24 characters end inside the word after the comma, so the rest of the reason is
    // left open.
    EXPECT_EQ(missing.why.substr(0, 24), "it cannot be opened, sta") << missing.why;
}

}  // namespace

TEST(ContextE2e, SectionsAreWholeWhateverTheHeap) {
    for (const char* mode : {"plain", "heap-header", "heap-overrun", "heap-lock"}) {
        SCOPED_TRACE(mode);
        // Each mode gets its own name, such as "Context-heap-lock", and so its own log and
        // attached file.
        const std::string app = std::string("Context-") + mode;
        RemoveLog(app);
        const HostRun run = RunHost("ContextHost.exe", std::string(mode) + " " + app);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, kCrashExitCode);
        Report report;
        ASSERT_TRUE(ReadOneReport(ReadWholeFile(LogPathOf(app)), &report));
        const ContextSections& context = report.parsed.context;
        CheckAnnotations(context);
        // The host's annotating threads have ended and no other thread adds breadcrumbs in these
        // modes, so no entry may be caught half written.
        EXPECT_EQ(context.beingChanged, 0u);
        // The main thread added them all, oldest first; the ring keeps the last 100.
        ASSERT_EQ(context.breadcrumbs.size(), 100u);
        const std::string* process = report.parsed.system.Find("Process");
        ASSERT_NE(process, nullptr);
        for (size_t i = 0; i < context.breadcrumbs.size(); ++i) {
            const BreadcrumbEntry& b = context.breadcrumbs[i];
            // Of crumbs 0 to 149 the last 100 remain: index 0 is "crumb 50" and index 99 is "crumb
            // 149".
            EXPECT_EQ(b.text, "crumb " + std::to_string(50 + i));
            EXPECT_FALSE(b.cut);
            // The comma closes the number, so thread 12 does not match a line that names thread
            // 123.
            EXPECT_NE(process->find("thread " + std::to_string(b.thread) + ","), std::string::npos)
                << *process;
        }
        CheckAttachedFiles(context, app);
    }
}

TEST(ContextE2e, ReportIsWholeWhileEightThreadsKeepWriting) {
    const std::string app = "Context-race";
    RemoveLog(app);
    const HostRun run = RunHost("ContextHost.exe", "race " + app);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, kCrashExitCode);
    Report report;
    ASSERT_TRUE(ReadOneReport(ReadWholeFile(LogPathOf(app)), &report));
    const ContextSections& context = report.parsed.context;
    // The racing threads write only keys "race0" to "race7", so the values checked here must be as
    // steady as in the other modes.
    CheckAnnotations(context);
    // Each kept breadcrumb is a line or a note that it was being changed.
    EXPECT_LE(context.breadcrumbs.size(), 100u);
    // An entry caught during a change is counted in beingChanged instead of being listed, so the
    // two together must still account for the 100 places of the ring.
    EXPECT_GE(context.breadcrumbs.size() + context.beingChanged, 100u);
    // Both kinds are allowed, because the racing threads need not have pushed out every "crumb"
    // line by the time of the crash.
    for (const BreadcrumbEntry& b : context.breadcrumbs)
        EXPECT_TRUE(b.text.rfind("hammer ", 0) == 0 || b.text.rfind("crumb ", 0) == 0) << b.text;
    CheckAttachedFiles(context, app);
}
