#pragma once

#include <cstddef>
#include <cstdint>

// The report's fixed words: the separator, the section headings and the line prefixes that
// the DLL writes and the log reader and zke find again. Platform-free, and usable on the crash
// path: every constant is compile-time data.

namespace zkexhand {

// The line of a report's separator, after two empty lines.
constexpr char kSeparatorLine[] = "=========================";

// Section headings, as their lines read.
constexpr char kCallStackHeading[] = "Call stack:";
constexpr char kVersionDataHeading[] = "File Version Data:";
constexpr char kCauseHeading[] = "Cause:";
constexpr char kStackScanHeading[] = "Stack Scan:";
constexpr char kThreadsHeading[] = "Threads:";
constexpr char kModulesHeading[] = "Modules:";
constexpr char kSystemHeading[] = "System:";
// What the application handed over for the report, after System and only when there is any.
constexpr char kAnnotationsHeading[] = "Annotations:";
constexpr char kBreadcrumbsHeading[] = "Breadcrumbs:";
constexpr char kAttachedFilesHeading[] = "Attached Files:";

// The last line of a report that the watchdog closed because the report could not end itself:
// the thread writing it ended (killed by the application), or it ran past the watchdog's
// budget. What stands before it is the report as far as it got, cut anywhere.
constexpr char kThreadEndedLine[] = "    (report cut short: the thread writing it ended)";
constexpr char kOutOfTimeLine[] = "    (report cut short: it ran out of time)";

// The last line of every report, written after everything else: a report without it (and
// without one of the lines above) was still being written when it was read, or its writer died.
constexpr char kReportEndLine[] = "    (end of report)";

// The byte of the log that a writer holds locked (exclusively) while it writes a report, from
// before its separator to after its closing line; the system drops the lock when the writer
// dies. Far beyond any real end of a log, so the lock never stands in the way of a read, and it
// holds for every spelling of the path. A reader that holds it shared knows no report is under way.
constexpr uint64_t kLogLockOffset = 0x7FFFFFFFFFFFFFF0ull;

// A frame's lines after its address line.
constexpr char kFilenamePrefix[] = "    Filename: ";
constexpr char kLogicalAddressPrefix[] = "    Logical Address: ";

// A character of a path or of the command line that the report's ANSI code page cannot hold
// is written as its code point, "<U+" then four to six upper-case hex digits and ">"
// ("<U+041F>" for a Cyrillic Pe). No Windows file name holds '<', so a path that the code page
// holds is written byte for byte; where the text itself holds "<U+" (a command line can), its
// '<' is written "<U+003C>", so that every escape reads back as what it was.
constexpr char kCodePointEscapeOpen[] = "<U+";
constexpr char kCodePointEscapeClose = '>';

// The lines of those sections. An annotation is "    key=value" and a breadcrumb
// "    YYYY-MM-DD hh:mm:ss.mmm thread <id>: text", each followed by the cut note when its text
// was longer than its bound; an attached file is its path line, then its size line and the
// tail's lines under the tail indent, or a note that says why it was not read. Their text is
// escaped (base/EscapedTextWriter.h).
constexpr char kCutAtNote[] = "    (cut at %u bytes)";
constexpr char kBeingChangedNote[] = "    (%s was being changed at the crash)";
constexpr char kAttachedPathPrefix[] = "    File: ";
constexpr char kAttachedSizePrefix[] = "    Size: ";
constexpr char kTailIndent[] = "        ";

// The report's last section when it is not in the log it was meant for (the host's folder
// refused it): the one line names that log. The text then lies in the fallback log.
constexpr char kFallbackHeading[] = "Fallback:";
constexpr char kFallbackPrefix[] = "    This report was meant for ";

// The Cause line of code run at an address in no module: "the code at %08X is in no module: "
// and how it came to run there, then "; called from " and a place where a call led there.
constexpr char kNoModuleBadCall[] = "a call through a bad pointer";
constexpr char kNoModuleBadJump[] = "a jump or return to a bad address";
constexpr char kNoModuleRanThere[] = "code that no loaded module holds";
constexpr char kCalledFromPrefix[] = "; called from ";

// The code of a report made at a call of abort (a failed assertion and a pure virtual call
// among them): the code the Universal CRT's own abort reports.
constexpr uint32_t kStatusFatalAppExit = 0x40000015;

// A hang report's summary line, which stands where a crash report has its exception's: the
// thread that stopped answering and for how long. It begins with no exception code, so a reader
// that knows only crash reports refuses it rather than count a crash. The same words, as a
// Cause line, say it again in the report's body.
constexpr char kHangSummaryPrefix[] = "Hang: ";
constexpr char kHangFormat[] = "thread %u has not responded for %u s";

// A line as the writer puts it after emptyLines empty lines: each "\r\n", the line, "\r\n".
template <size_t Size>
struct FixedText {
    char text[Size];
};
template <size_t EmptyLines, size_t N>
constexpr FixedText<2 * EmptyLines + N + 2> AfterEmptyLines(const char (&line)[N]) {
    FixedText<2 * EmptyLines + N + 2> framed{};
    size_t at = 0;
    for (size_t i = 0; i < EmptyLines; ++i) {
        framed.text[at++] = '\r';
        framed.text[at++] = '\n';
    }
    for (size_t i = 0; i + 1 < N; ++i) framed.text[at++] = line[i];
    framed.text[at++] = '\r';
    framed.text[at++] = '\n';
    framed.text[at] = '\0';
    return framed;
}
template <size_t N>
constexpr auto OpeningOf(const char (&heading)[N]) {
    return AfterEmptyLines<1>(heading);
}

// What a report begins with: two empty lines and the separator line.
constexpr auto kReportSeparator = AfterEmptyLines<2>(kSeparatorLine);

constexpr auto kCallStackOpening = OpeningOf(kCallStackHeading);
constexpr auto kVersionDataOpening = OpeningOf(kVersionDataHeading);
constexpr auto kCauseOpening = OpeningOf(kCauseHeading);
constexpr auto kStackScanOpening = OpeningOf(kStackScanHeading);
constexpr auto kThreadsOpening = OpeningOf(kThreadsHeading);
constexpr auto kModulesOpening = OpeningOf(kModulesHeading);
constexpr auto kSystemOpening = OpeningOf(kSystemHeading);
constexpr auto kFallbackOpening = OpeningOf(kFallbackHeading);
constexpr auto kAnnotationsOpening = OpeningOf(kAnnotationsHeading);
constexpr auto kBreadcrumbsOpening = OpeningOf(kBreadcrumbsHeading);
constexpr auto kAttachedFilesOpening = OpeningOf(kAttachedFilesHeading);

}  // namespace zkexhand
