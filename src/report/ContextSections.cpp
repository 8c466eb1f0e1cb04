/*
 * Formats the lines of the annotation, breadcrumb and attached-file sections from data the caller
 * has already copied or measured. Keys, values and breadcrumb texts pass through an
 * EscapedTextWriter, while the fixed parts around them go straight to the line writer. A text that
 * was cut is followed by a note on its own line that gives the limit.
 */
#include "report/ContextSections.h"

#include "base/EscapedTextWriter.h"
#include "base/ReportFormat.h"

namespace zkexhand {

namespace {

void WriteCutNote(LineWriter& writer, bool cut, size_t bound) {
    if (!cut) return;
    writer.Print(kCutAtNote, static_cast<unsigned>(bound));
    writer.Write("\r\n");
}

}  // namespace

void WriteAnnotationLine(LineWriter& writer, const CrashAnnotation& annotation) {
    writer.Write("    ");
    {
        // The scope ends this writer before the "=" goes out, so the key's and the value's writers
        // are never alive together.
        EscapedTextWriter key(writer, EscapedTextWriter::kKey);
        key.Put(annotation.key, annotation.keyLength);
    }
    writer.Write("=");
    {
        EscapedTextWriter value(writer, EscapedTextWriter::kValue);
        value.Put(annotation.value, annotation.valueLength);
    }
    writer.Write("\r\n");
    WriteCutNote(writer, annotation.cut, kAnnotationValueBytes);
}

void WriteBreadcrumbLine(LineWriter& writer, const CrashBreadcrumb& breadcrumb) {
    const LocalTime& t = breadcrumb.time;
    writer.Print("    %04u-%02u-%02u %02u:%02u:%02u.%03u thread %u: ", t.wYear, t.wMonth, t.wDay, t.wHour,
                 t.wMinute, t.wSecond, t.wMilliseconds, breadcrumb.thread);
    {
        EscapedTextWriter text(writer, EscapedTextWriter::kValue);
        text.Put(breadcrumb.text, breadcrumb.length);
    }
    writer.Write("\r\n");
    WriteCutNote(writer, breadcrumb.cut, kBreadcrumbBytes);
}

void WriteBeingChangedNote(LineWriter& writer, const char* what) {
    writer.Print(kBeingChangedNote, what);
    writer.Write("\r\n");
}

void WriteAttachedFileHead(LineWriter& writer, const char* shownPath, uint64_t size, uint32_t tail) {
    writer.Write(kAttachedPathPrefix);
    writer.Write(shownPath);
    writer.Write("\r\n");
    // The line formatter has no 64-bit conversion: the digits are made here.
    char digits[21];
    // Filled from the end backwards: 20 digits hold the largest 64-bit value, and one byte is the
    // terminator. For 1205 the digits land at 19 down to 16, and digits + at points to the "1".
    size_t at = sizeof(digits) - 1;
    digits[at] = '\0';
    // Tested at the bottom so that a size of 0 still gives one digit.
    do {
        digits[--at] = static_cast<char>('0' + size % 10);
        size /= 10;
    } while (size != 0);
    writer.Print("%s%s bytes, the last %u follow\r\n", kAttachedSizePrefix, digits + at, tail);
}

void WriteAttachedFileNotRead(LineWriter& writer, const char* shownPath, const char* why) {
    writer.Write(kAttachedPathPrefix);
    writer.Write(shownPath);
    writer.Write("\r\n");
    writer.Print("    (not read: %s)\r\n", why);
}

}  // namespace zkexhand
