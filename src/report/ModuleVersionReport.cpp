/*
 * Prints the version block of one module from a VersionRecord. The two entry points differ only in
 * where the record comes from, the file at a path or the resources of a loaded image; both pass it
 * to WriteVersionRecord and then release it. Strings are written first as key and value pairs,
 * then the fixed information if the record has it. Numeric fields are turned into text through
 * constant tables whose entries are complete lines with their CR LF.
 */
#include "report/ModuleVersionReport.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "base/TextFormat.h"
#include "image/ReadModuleVersion.h"

namespace zkexhand {

namespace {

// One flag line per bit of dwFileFlagsMask, in the order they are written.
struct FlagLine {
    // A single bit, tested against the mask and the flags alike.
    uint32_t bit;
    // Used as a format string, so it must hold exactly one %s, which receives Yes or No.
    const char* format;
};
constexpr FlagLine kFlagLines[] = {
    {0x01, "    Debug Info: %s\r\n"},           // VS_FF_DEBUG
    {0x10, "    Dynamically Created: %s\r\n"},  // VS_FF_INFOINFERRED
    {0x04, "    Patched File: %s\r\n"},         // VS_FF_PATCHED
    {0x02, "    Pre-release build: %s\r\n"},    // VS_FF_PRERELEASE
    {0x08, "    Private Build: %s\r\n"},        // VS_FF_PRIVATEBUILD
    {0x20, "    Special Build: %s\r\n"},        // VS_FF_SPECIALBUILD
};

// dwFileOS, compared as a whole value. Two texts are cut short ("MS-DO", "2-bit"); logs
// written over the years carry them so, and readers of those logs match them as they are.
struct OsLine {
    // High word and low word together: 0x00040004 is 0x00040000 combined with 0x00000004. A
    // pairing without a row of its own falls to the unknown line, even if both halves are listed.
    uint32_t os;
    const char* line;
};
constexpr OsLine kOsLines[] = {
    {0x00000001, "    Destination OS: 16-bit Windows\r\n"},
    {0x00000002, "    Destination OS: 16-bit Presentation Manager\r\n"},
    {0x00000003, "    Destination OS: 32-bit Presentation Manager\r\n"},
    {0x00000004, "    Destination OS: Win32 API\r\n"},
    {0x00010000, "    Destination OS: MS-DOS\r\n"},
    {0x00010001, "    Destination OS: 16-bit Windows running on MS-DO\r\n"},
    {0x00010004, "    Destination OS: Win32 API running on MS-DOS\r\n"},
    {0x00020000, "    Destination OS: 16-bit OS/2\r\n"},
    {0x00020002, "    Destination OS: 16-bit Presentation Manager running on 16-bit OS/2\r\n"},
    {0x00030000, "    Destination OS: 32-bit OS/2\r\n"},
    {0x00030003, "    Destination OS: 2-bit Presentation Manager running on 32-bit OS/2\r\n"},
    {0x00040000, "    Destination OS: Windows NT\r\n"},
    {0x00040004, "    Destination OS: Win32 API running on Windows NT\r\n"},
};
constexpr const char kUnknownOs[] = "    Destination OS: Unknown\r\n";

// Driver (3) and font (4) subtypes, by dwFileSubtype from 1 on.
constexpr const char* kDriverLines[] = {
    "    File Type: Printer Device Driver\r\n",  "    File Type: Keyboard Device Driver\r\n",
    "    File Type: Language Device Driver\r\n", "    File Type: Display Device Driver\r\n",
    "    File Type: Mouse Device Driver\r\n",    "    File Type: Network Device Driver\r\n",
    "    File Type: System Device Driver\r\n",   "    File Type: Installable Device Driver\r\n",
    "    File Type: Sound Driver\r\n",           "    File Type: Communications Device Driver\r\n",
};
// The order is the meaning: the entry at index n serves subtype n + 1, so new lines may only go at
// the end.
constexpr const char* kFontLines[] = {
    "    File Type: Raster Font\r\n",
    "    File Type: Vector Font\r\n",
    "    File Type: TrueType Font\r\n",
};

// Subtypes count from 1 and the array from 0: with three font lines, subtype 3 takes lines[2],
// while 0 and 4 both give other. The check for 1 comes first, so subtype - 1 cannot wrap.
const char* SubtypeLine(const char* const* lines, size_t count, uint32_t subtype, const char* other) {
    return subtype >= 1 && subtype <= count ? lines[subtype - 1] : other;
}

const char* OsLineFor(uint32_t os) {
    for (const OsLine& entry : kOsLines) {
        if (entry.os == os) return entry.line;
    }
    return kUnknownOs;
}

// The subtype matters for drivers and fonts alone; with any other type it is ignored.
const char* FileTypeLine(uint32_t type, uint32_t subtype) {
    switch (type) {
        case 1:
            return "    File Type: Application\r\n";
        case 2:
            return "    File Type: DLL\r\n";
        case 3:
            return SubtypeLine(kDriverLines, std::size(kDriverLines), subtype,
                               "    File Type: Unknown driver type\r\n");
        case 4:
            return SubtypeLine(kFontLines, std::size(kFontLines), subtype,
                               "    File Type: Unknown font type\r\n");
        case 5:
            return "    File Type: Virtual Device\r\n";
        case 7:
            return "    File Type: Static-Link Library\r\n";
        // Takes 0, 6 and everything above 7.
        default:
            return "    File Type: Unknown\r\n";
    }
}

// "    key: value\r\n", the value cut where the whole line would not fit the line buffer
// (with room for a terminator, as a formatted line has), so the line end is never lost.
void WriteStringLine(LineWriter& writer, const char* key, const char* value) {
    char line[LineWriter::kCapacity];
    // One byte less than the buffer, the longest line a formatted write could produce.
    constexpr size_t kMaxLine = sizeof(line) - 1;
    // The smaller limit also bounds the key, so an overlong key is cut before the value is
    // reached.
    size_t length = FormatText(line, kMaxLine - 1, "    %s: ", key);  // leaves room for CR LF
    // Copying stops while two bytes are still free. With a buffer of 256, kMaxLine is 255: the
    // text ends at 253 characters and CR LF brings the line to 255.
    for (size_t i = 0; value[i] != '\0' && length + 2 < kMaxLine; ++i) line[length++] = value[i];
    line[length++] = '\r';
    line[length++] = '\n';
    // The line is written by its length, as it has no terminator after the CR LF.
    writer.Write(line, length);
}

void WriteFixedInfo(LineWriter& writer, const PeFixedFileInfo& info) {
    // The most significant part is the high word of MS: MS 0x000A0000 and LS 0x4A610001 print as
    // 10.0.19041.1.
    writer.Print("    File Version %u.%u.%u.%u\r\n", info.dwFileVersionMS >> 16,
                 info.dwFileVersionMS & 0xFFFF, info.dwFileVersionLS >> 16, info.dwFileVersionLS & 0xFFFF);
    writer.Print("    Product Version %u.%u.%u.%u\r\n", info.dwProductVersionMS >> 16,
                 info.dwProductVersionMS & 0xFFFF, info.dwProductVersionLS >> 16,
                 info.dwProductVersionLS & 0xFFFF);
    for (const FlagLine& flag : kFlagLines) {
        // A bit outside the mask has no valid value in the flags, so its line is left out instead
        // of saying No.
        if ((info.dwFileFlagsMask & flag.bit) == 0) continue;
        // With mask 0x03 and flags 0x01, Debug Info says Yes, Pre-release build says No, and the
        // other four lines are absent.
        writer.Print(flag.format, (info.dwFileFlags & flag.bit) != 0 ? "Yes" : "No");
    }
    writer.Write(OsLineFor(info.dwFileOS));
    writer.Write(FileTypeLine(info.dwFileType, info.dwFileSubtype));
}

}  // namespace

void WriteVersionRecord(LineWriter& writer, const char* modulePath, const VersionRecord& record) {
    writer.Print("  %s\r\n", modulePath);
    // StringCount is even and at most VersionRecord::kMaxStrings.
    for (uint32_t i = 0; i + 1 < record.StringCount(); i += 2) {
        // Even positions hold keys and the following odd ones their values, so the loop steps by
        // two.
        WriteStringLine(writer, record.String(i), record.String(i + 1));
    }
    // Strings and fixed information are independent: a record without the latter still prints its
    // path and strings.
    if (record.HasFixedInfo()) WriteFixedInfo(writer, record.FixedInfo());
}

void WriteModuleVersionData(LineWriter& writer, const char* modulePath) {
    VersionRecord* record = nullptr;
    // Leaves before the path is written, so a module without version data adds no bare heading.
    if (!ReadModuleVersion(modulePath, &record) || record == nullptr) return;
    WriteVersionRecord(writer, modulePath, *record);
    // The record must outlive the writing, which reads its strings in place.
    ReleaseVersionRecord(record);
}

// Here modulePath is only the heading text; the data comes from base alone.
void WriteLoadedModuleVersionData(LineWriter& writer, const char* modulePath, const void* base) {
    VersionRecord* record = nullptr;
    if (!ReadLoadedModuleVersion(base, &record) || record == nullptr) return;
    WriteVersionRecord(writer, modulePath, *record);
    ReleaseVersionRecord(record);
}

}  // namespace zkexhand
