/*
 * Writes the annotation, breadcrumb and attached-file sections of a report, each only when there
 * is something to put in it. Slots are copied one at a time, and the state that comes with a copy
 * decides between its line, a note that it was being changed, or nothing. Attached files are
 * opened and read only at this point, chunk by chunk, each under a guard of its own inside the
 * section's guard.
 */
#include <windows.h>

#include "base/EscapedTextWriter.h"
#include "base/ReportFormat.h"
#include "base/TextFormat.h"
#include "report/ContextSections.h"
#include "report/ReportSection.h"

namespace zkexhand {

namespace {

// A slot caught in the middle of a change counts as well, because it gets a note in the section.
bool HasAnnotations() {
    for (size_t i = 0; i < kMaxAnnotations; ++i) {
        CrashAnnotation copy;
        if (CopyAnnotation(i, &copy) != SlotState::kEmpty) return true;
    }
    return false;
}

bool HasAttachedFiles() {
    for (size_t i = 0; i < kMaxAttachedFiles; ++i) {
        CrashAttachedFile copy;
        if (CopyAttachedFile(i, &copy) != SlotState::kEmpty) return true;
    }
    return false;
}

void WriteAnnotations(LineWriter& writer) {
    writer.Write(kAnnotationsOpening.text);
    for (size_t i = 0; i < kMaxAnnotations; ++i) {
        CrashAnnotation copy;
        const SlotState state = CopyAnnotation(i, &copy);
        if (state == SlotState::kStable) WriteAnnotationLine(writer, copy);
        if (state == SlotState::kChanging) WriteBeingChangedNote(writer, "an annotation");
    }
}

void WriteBreadcrumbs(LineWriter& writer, uint32_t first, uint32_t count) {
    writer.Write(kBreadcrumbsOpening.text);
    for (uint32_t i = 0; i < count; ++i) {
        CrashBreadcrumb copy;
        // Unlike the other two sections, anything but a stable copy gets the note here, an empty
        // slot too, so each of the count entries leaves a trace in the report.
        if (CopyBreadcrumb(first + i, &copy) == SlotState::kStable) {
            WriteBreadcrumbLine(writer, copy);
        } else {
            WriteBeingChangedNote(writer, "a breadcrumb");
        }
    }
}

constexpr DWORD kTailChunk = 4096;

// The last file.tailBytes of the file, or the one line that says why not. Only a disk file is
// read (a pipe or a device could block a read for ever), and only the bytes that lay in the
// tail when its size was taken: a file that grows meanwhile is not followed.
void WriteTail(LineWriter& writer, const CrashAttachedFile& file) {
    char why[64];
    long status = 0;
    const HANDLE handle = static_cast<HANDLE>(OpenAttachedFile(file, &status));
    if (handle == INVALID_HANDLE_VALUE) {
        FormatText(why, sizeof(why), "it cannot be opened, status %08X", static_cast<unsigned>(status));
        WriteAttachedFileNotRead(writer, file.shownPath, why);
        return;
    }
    LARGE_INTEGER size = {};
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        WriteAttachedFileNotRead(writer, file.shownPath, "it is not a disk file");
    } else if (!GetFileSizeEx(handle, &size)) {
        FormatText(why, sizeof(why), "its size cannot be had, error %u",
                   static_cast<unsigned>(GetLastError()));
        WriteAttachedFileNotRead(writer, file.shownPath, why);
    } else {
        const uint64_t bytes = static_cast<uint64_t>(size.QuadPart);
        // The cast is reached only when bytes is below tailBytes, so it loses nothing. With
        // tailBytes 4096, a file of 10000 bytes gives a tail of 4096 that starts at 5904, and one
        // of 300 bytes is read whole from 0.
        const uint32_t tail = bytes < file.tailBytes ? static_cast<uint32_t>(bytes) : file.tailBytes;
        LARGE_INTEGER start;
        start.QuadPart = static_cast<LONGLONG>(bytes - tail);
        // Announces the tail before any of it is read; a shortfall is reported after the text.
        WriteAttachedFileHead(writer, file.shownPath, bytes, tail);
        uint32_t done = 0;
        DWORD error = 0;
        // A failed seek skips the loop through error, and the closing line then says that 0 bytes
        // could be read.
        if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN)) error = GetLastError();
        {
            // The scope ends this writer before the shortfall line is printed.
            EscapedTextWriter lines(writer, EscapedTextWriter::kLines, kTailIndent);
            char chunk[kTailChunk];
            while (error == 0 && done < tail) {
                // The last chunk is cut to what is left: a tail of 10000 is asked for as 4096,
                // 4096 and 1808 bytes.
                const DWORD want = tail - done < kTailChunk ? tail - done : kTailChunk;
                DWORD got = 0;
                if (!ReadFile(handle, chunk, want, &got, nullptr)) error = GetLastError();
                // A read that succeeds with no bytes means the file now ends earlier than its size
                // said. Without this stop the loop would not end, as done would no longer grow.
                if (got == 0) break;
                lines.Put(chunk, got);
                done += got;
            }
        }
        // Error 0 here stands for a file that became shorter, not for a failed read.
        if (done < tail)
            writer.Print("    (%u of them could be read, error %u)\r\n", done, static_cast<unsigned>(error));
    }
    // The branches above do not return early, so that each of them comes through here with the
    // open handle.
    CloseHandle(handle);
}

void WriteAttachedFiles(LineWriter& writer) {
    writer.Write(kAttachedFilesOpening.text);
    for (size_t i = 0; i < kMaxAttachedFiles; ++i) {
        CrashAttachedFile copy;
        const SlotState state = CopyAttachedFile(i, &copy);
        if (state == SlotState::kChanging) WriteBeingChangedNote(writer, "an attached file");
        // The inner guard keeps a fault in one file's tail from ending the loop over the files
        // after it.
        if (state == SlotState::kStable) RunReportSection(writer, [&] { WriteTail(writer, copy); });
    }
}

}  // namespace

void WriteContextSections(LineWriter& writer) {
    if (HasAnnotations()) RunReportSection(writer, [&] { WriteAnnotations(writer); });
    uint32_t first = 0, count = 0;
    KeptBreadcrumbs(&first, &count);
    if (count > 0) RunReportSection(writer, [&] { WriteBreadcrumbs(writer, first, count); });
    if (HasAttachedFiles()) RunReportSection(writer, [&] { WriteAttachedFiles(writer); });
}

}  // namespace zkexhand
