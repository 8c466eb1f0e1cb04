/*
 * Checks the text handling behind the library search, with no file or module touched: cutting a
 * file name to its folder, joining a folder with the library name, telling absolute folders from
 * relative ones and stepping through a semicolon-separated list. A list entry is a pointer and a
 * length into the list, which is the form the join and the absolute test accept. Cutting and
 * joining can take a lead-byte test, so that a 0x5C inside a double-byte character is not mistaken
 * for a separator.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notify/ManagerPath.h"

using namespace zkexhand;

namespace {

// The lead-byte range of code page 932, where 0x5C can be the trail byte of a character.
bool LeadByte932(unsigned char byte) {
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// Turns a refusal into a text that the tables can compare, after checking that the output was
// emptied.
std::string Joined(const std::string& directory) {
    char out[kPathCapacity];
    if (!JoinLibraryPath(directory.data(), directory.size(), out, sizeof(out), LeadByte932)) {
        EXPECT_STREQ(out, "") << "a refused join leaves nothing behind";
        return "(refused)";
    }
    return out;
}

}  // namespace

TEST(ManagerPath, CutsOwnFileNameToItsFolder) {
    struct Case {
        const char* fileName;
        const char* directory;
    };
    const Case cases[] = {
        {R"(C:\Apps\Tool\ZKExHand.dll)", R"(C:\Apps\Tool)"},
        {R"(C:\ZKExHand.dll)", "C:"},
        {R"(\\server\share\ZKExHand.dll)", R"(\\server\share)"},
        {"ZKExHand.dll", ""},
        // The 0x5C of \x95\x5C is a trail byte: the folder ends at the backslash before it.
        {"C:\\Apps\\\x95\x5CZKExHand.dll", R"(C:\Apps)"},
        {"C:\\\x95\x5C\\ZKExHand.dll", "C:\\\x95\x5C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        char buffer[kPathCapacity];
        // CutToDirectory shortens its argument in place, so it needs a writable copy of the
        // literal.
        snprintf(buffer, sizeof(buffer), "%s", c.fileName);
        CutToDirectory(buffer, LeadByte932);
        EXPECT_STREQ(buffer, c.directory);
    }
}

TEST(ManagerPath, JoinsFolderAndLibraryName) {
    struct Case {
        const char* directory;
        const char* path;
    };
    const Case cases[] = {
        {R"(C:\Apps\Tool)", R"(C:\Apps\Tool\ZKPM.DLL)"},
        {"C:", R"(C:\ZKPM.DLL)"},
        {R"(C:\Apps\)", R"(C:\Apps\ZKPM.DLL)"},
        {"", "(refused)"},
        // Ends in a double-byte character whose trail byte is 0x5C: still needs its backslash.
        {"C:\\\x95\x5C", "C:\\\x95\x5C\\ZKPM.DLL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        EXPECT_EQ(Joined(c.directory), c.path);
    }
}

TEST(ManagerPath, RefusesPathsThatDoNotFitMaxPath) {
    // 259 characters and the terminator: a 250-character folder plus "\" and "ZKPM.DLL" fits.
    const std::string fits = "C:\\" + std::string(247, 'a');
    ASSERT_EQ(fits.size(), 250u);
    EXPECT_EQ(Joined(fits).size(), 259u);
    EXPECT_EQ(Joined(fits + "b"), "(refused)");
    // The folder is 251 characters here, and 251 + 8 is again 259. One more letter before the
    // backslash makes 260, which leaves no room for the terminator.
    EXPECT_EQ(Joined(fits + "\\").size(), 259u) << "a trailing backslash is reused, not doubled";
    EXPECT_EQ(Joined(fits + "b\\"), "(refused)");
    EXPECT_EQ(Joined(std::string(5000, 'x')), "(refused)");

    // Filled beforehand so that the emptied result shows; "C:\ZKPM.DLL" would need 12 bytes with
    // its terminator.
    char small[4] = "xyz";
    EXPECT_FALSE(JoinLibraryPath("C:", 2, small, sizeof(small)));
    EXPECT_STREQ(small, "");
}

TEST(ManagerPath, JoinsAnEntryOfAListByLength) {
    const char list[] = R"(C:\bin;D:\other)";
    char out[kPathCapacity];
    // Length 6 covers "C:\bin" and stops before the semicolon, as a list entry has no terminator
    // of its own.
    ASSERT_TRUE(JoinLibraryPath(list, 6, out, sizeof(out)));
    EXPECT_STREQ(out, R"(C:\bin\ZKPM.DLL)");
}

TEST(ManagerPath, TellsAbsoluteFoldersFromRelativeOnes) {
    struct Case {
        const char* entry;
        bool absolute;
    };
    // Absolute takes a drive letter, a colon and a slash, or two leading slashes of either kind.
    // "C:bin" and "C:" depend on the drive's current directory, and "\bin" on the current drive,
    // so they count as relative.
    const Case cases[] = {
        {R"(C:\bin)", true},
        {"c:/bin", true},
        {R"(\\server\share)", true},
        {"//server/share", true},
        {"C:\\", true},
        {"bin", false},
        {".", false},
        {"..\\bin", false},
        {"C:bin", false},
        {"C:", false},
        {R"(\bin)", false},
        {"1:\\bin", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(IsAbsoluteDirectory(c.entry, strlen(c.entry)), c.absolute);
    }
}

TEST(ManagerPath, StepsThroughAFolderList) {
    // Empty entries at the start, middle and end are skipped, whereas "." is delivered: stepping
    // does not judge whether an entry is absolute.
    const char* cursor = R"(;C:\a;;.;D:\b c;)";
    std::vector<std::string> entries;
    const char* begin = nullptr;
    size_t length = 0;
    while (NextListEntry(&cursor, &begin, &length)) entries.emplace_back(begin, length);
    EXPECT_EQ(entries, (std::vector<std::string>{R"(C:\a)", ".", R"(D:\b c)"}));
    EXPECT_FALSE(NextListEntry(&cursor, &begin, &length)) << "stays at the end";
}
