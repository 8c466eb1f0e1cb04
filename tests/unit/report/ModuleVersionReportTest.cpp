/*
 * Checks the text written for a module's version resource: the path, the named strings in the
 * order they were appended, then the lines derived from the fixed information. Most tests build a
 * VersionRecord by hand and send it through Lines, so no real file is needed; the last one goes
 * through the call that takes a path. The crash heap is created before a record is made.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestSink.h"
#include "base/CrashHeap.h"
#include "report/ModuleVersionReport.h"

using namespace zkexhand;

namespace {

PeFixedFileInfo Fixed(uint32_t mask, uint32_t flags, uint32_t os, uint32_t type, uint32_t subtype) {
    PeFixedFileInfo info = {};
    info.dwSignature = kFixedFileInfoSignature;
    info.dwFileVersionMS = 0x00050002;
    info.dwFileVersionLS = 0x00070011;
    info.dwProductVersionMS = 0x00010000;
    info.dwProductVersionLS = 0xFFFF0003;
    info.dwFileFlagsMask = mask;
    info.dwFileFlags = flags;
    info.dwFileOS = os;
    info.dwFileType = type;
    info.dwFileSubtype = subtype;
    return info;
}

std::string Lines(const VersionRecord& record, int* writes = nullptr) {
    StringSink sink;
    LineWriter writer(sink);
    WriteVersionRecord(writer, R"(C:\Apps\tool.exe)", record);
    if (writes != nullptr) *writes = sink.Writes();
    return sink.Text();
}

// The text between the version lines and the end: flag, destination-OS and file-type lines.
std::string AfterVersions(const std::string& text) {
    // The record must have fixed information; without it there is no product line to search from.
    const size_t product = text.find("    Product Version");
    return text.substr(text.find("\r\n", product) + 2);
}

}  // namespace

// The mask 0x3F brings out six flag lines and the flags value 0x01 sets only the first to Yes. The
// 13 writes are the path, two strings, two versions, six flags, the OS and the type.
TEST(ModuleVersionReport, WritesStringsThenVersionsFlagsOsAndType) {
    ASSERT_TRUE(CrashHeapCreate());
    VersionRecord record;
    ASSERT_TRUE(record.Append("CompanyName", "Quorvel Ltd"));
    ASSERT_TRUE(record.Append("ProductName", "Tool"));
    record.SetFixedInfo(Fixed(0x3F, 0x01, 0x00040004, 2, 0));
    int writes = 0;
    EXPECT_EQ(Lines(record, &writes),
              "  C:\\Apps\\tool.exe\r\n"
              "    CompanyName: Quorvel Ltd\r\n"
              "    ProductName: Tool\r\n"
              "    File Version 5.2.7.17\r\n"
              "    Product Version 1.0.65535.3\r\n"
              "    Debug Info: Yes\r\n"
              "    Dynamically Created: No\r\n"
              "    Patched File: No\r\n"
              "    Pre-release build: No\r\n"
              "    Private Build: No\r\n"
              "    Special Build: No\r\n"
              "    Destination OS: Win32 API running on Windows NT\r\n"
              "    File Type: DLL\r\n");
    EXPECT_EQ(writes, 13) << "one write per line";
}

// A flag line appears only if its mask bit is set, and the flags value then picks Yes or No. With
// mask 0x24 and flags 0x20, bit 0x04 gives Patched File: No and bit 0x20 gives Special Build: Yes;
// flag bits outside the mask are ignored. Lines do not follow bit order: Dynamically Created
// (0x10) comes before Pre-release build (0x02).
TEST(ModuleVersionReport, FlagLinesFollowTheMask) {
    ASSERT_TRUE(CrashHeapCreate());
    struct Case {
        uint32_t mask, flags;
        const char* lines;
    };
    const Case kCases[] = {
        {0x01, 0x3F, "    Debug Info: Yes\r\n"},
        {0x00, 0x3F, ""},
        {0x24, 0x20, "    Patched File: No\r\n    Special Build: Yes\r\n"},
        {0x12, 0x12, "    Dynamically Created: Yes\r\n    Pre-release build: Yes\r\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mask);
        VersionRecord record;
        record.SetFixedInfo(Fixed(c.mask, c.flags, 0, 0, 0));
        EXPECT_EQ(AfterVersions(Lines(record)),
                  std::string(c.lines) + "    Destination OS: Unknown\r\n    File Type: Unknown\r\n");
    }
}

// The OS is looked up as a whole value: 0x00040000 and 0x00000001 both have names, yet their
// combination 0x00040001 is Unknown. The subtype matters for drivers (type 3) and fonts (type 4),
// where it replaces the type's own name; the application row carries subtype 7 to show that it is
// ignored there.
TEST(ModuleVersionReport, DestinationOsAndFileTypeTables) {
    ASSERT_TRUE(CrashHeapCreate());
    struct Case {
        uint32_t os, type, subtype;
        const char* os_line;
        const char* type_line;
    };
    const Case kCases[] = {
        {0x00000004, 1, 7, "Win32 API", "Application"},
        {0x00010001, 3, 1, "16-bit Windows running on MS-DO", "Printer Device Driver"},
        {0x00030003, 3, 10, "2-bit Presentation Manager running on 32-bit OS/2",
         "Communications Device Driver"},
        {0x00020002, 3, 11, "16-bit Presentation Manager running on 16-bit OS/2", "Unknown driver type"},
        {0x00040001, 3, 0, "Unknown", "Unknown driver type"},
        {0x00010000, 4, 3, "MS-DOS", "TrueType Font"},
        {0x00040000, 4, 0, "Windows NT", "Unknown font type"},
        {0x00000000, 5, 0, "Unknown", "Virtual Device"},
        {0x00000001, 6, 0, "16-bit Windows", "Unknown"},
        {0x00030000, 7, 0, "32-bit OS/2", "Static-Link Library"},
        {0x00000003, 8, 0, "32-bit Presentation Manager", "Unknown"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.os_line);
        VersionRecord record;
        record.SetFixedInfo(Fixed(0, 0, c.os, c.type, c.subtype));
        EXPECT_EQ(AfterVersions(Lines(record)), std::string("    Destination OS: ") + c.os_line +
                                                    "\r\n    File Type: " + c.type_line + "\r\n");
    }
}

// Strings and fixed information are independent parts: an empty record still gives its path line,
// and one with only fixed information goes straight on to the versions.
TEST(ModuleVersionReport, RecordWithoutFixedInfoGivesThePathOnly) {
    ASSERT_TRUE(CrashHeapCreate());
    VersionRecord empty;
    EXPECT_EQ(Lines(empty), "  C:\\Apps\\tool.exe\r\n");
    VersionRecord fixedOnly;
    fixedOnly.SetFixedInfo(Fixed(0, 0, 4, 1, 0));
    EXPECT_EQ(Lines(fixedOnly),
              "  C:\\Apps\\tool.exe\r\n    File Version 5.2.7.17\r\n    Product Version 1.0.65535.3\r\n"
              "    Destination OS: Win32 API\r\n    File Type: Application\r\n");
}

// A value too long for the line buffer loses its tail, not its CR LF, so the next string still
// starts on its own line.
TEST(ModuleVersionReport, OverlongValueIsCutAndKeepsItsLineEnd) {
    ASSERT_TRUE(CrashHeapCreate());
    VersionRecord record;
    const std::string value(3000, 'v');
    ASSERT_TRUE(record.Append("Comments", value.c_str()));
    ASSERT_TRUE(record.Append("PrivateBuild", "x"));
    const std::string text = Lines(record);
    const size_t lineStart = text.find("    Comments: ");
    ASSERT_EQ(lineStart, text.find("\r\n") + 2) << "right after the path line";
    // Four blanks, the eight letters of the key, a colon and a blank make 14.
    const size_t valueStart = lineStart + 14;
    const size_t end = text.find("\r\n", lineStart);
    EXPECT_EQ(end + 2 - lineStart, LineWriter::kCapacity - 1) << "the line with its CR LF fills the buffer";
    EXPECT_EQ(text.substr(valueStart, end - valueStart), value.substr(0, end - valueStart));
    EXPECT_EQ(text.substr(end), "\r\n    PrivateBuild: x\r\n");
}

// Not even the path line is written here, unlike for an empty record given to WriteVersionRecord.
TEST(ModuleVersionReport, MissingFileWritesNothing) {
    ASSERT_TRUE(CrashHeapCreate());
    StringSink sink;
    LineWriter writer(sink);
    WriteModuleVersionData(writer, "/nonexistent/dir/NoSuchModule.dll");
    EXPECT_EQ(sink.Text(), "");
}
