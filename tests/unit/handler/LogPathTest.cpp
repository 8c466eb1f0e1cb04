#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "handler/LogPath.h"

using namespace zkexhand;

namespace {
bool NoLeadBytes(unsigned char) {
    return false;
}
bool IsShiftJisLead(unsigned char byte) {
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

unsigned char AsciiLower(unsigned char byte) {
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}
uint16_t SameDouble(uint16_t character) {
    return character;
}

std::string LogPathFor(const char* host, const char* app, LeadBytePredicate lead = NoLeadBytes) {
    char name[kPathCapacity];
    CopyAppName(app, name, sizeof(name), lead);
    char out[kPathCapacity];
    std::memset(out, 'x', sizeof(out));
    const CodePageCase rules = {lead, AsciiLower, SameDouble};
    if (!MakeLogPath(host, name, out, sizeof(out), rules)) {
        EXPECT_STREQ(out, "") << "a refused path leaves the buffer empty";
        return "<none>";
    }
    return out;
}
}  // namespace

TEST(LogPath, FollowsSeparatorRule) {
    struct Case {
        const char* host;
        const char* app;
        const char* expected;
    };
    constexpr Case kCases[] = {
        {R"(C:\Apps\Tool\tool.exe)", nullptr, R"(C:\Apps\Tool\Quorvel.ZKE)"},
        {R"(C:\Apps\Tool\tool.exe)", "MyApp", R"(C:\Apps\Tool\MyApp.ZKE)"},
        {R"(C:\Apps\Tool\tool.exe)", "", R"(C:\Apps\Tool\.ZKE)"},
        {"C:/Apps/Tool/tool.exe", "MyApp", "C:/Apps/Tool/MyApp.ZKE"},
        {R"(C:\Apps/Tool/tool.exe)", "MyApp", R"(C:\MyApp.ZKE)"},
        {R"(\\server\share\tool.exe)", "MyApp", R"(\\server\share\MyApp.ZKE)"},
        // No separator: no log at all, never the executable's own file.
        {"tool.exe", "MyApp", "<none>"},
        {"", "MyApp", "<none>"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(LogPathFor(c.host, c.app), c.expected);
    }
}

TEST(LogPath, RefusesAPathThatWouldNotFit) {
    // Directory of 250 characters: "C:\" and 247 'd', then "\".
    std::string host = "C:\\" + std::string(246, 'd') + "\\tool.exe";
    const std::string directory = host.substr(0, host.rfind('\\') + 1);
    ASSERT_EQ(directory.size(), 250u);
    // 250 + 5 + 4 = 259 characters: fits exactly.
    EXPECT_EQ(LogPathFor(host.c_str(), "abcde"), directory + "abcde.ZKE");
    // One more character would need 260: refused rather than cut.
    EXPECT_EQ(LogPathFor(host.c_str(), "abcdef"), "<none>");
    // An application name far longer than any buffer: cut to 259 characters, path refused.
    const std::string longName(1000, 'n');
    char name[kPathCapacity];
    CopyAppName(longName.c_str(), name, sizeof(name), NoLeadBytes);
    EXPECT_EQ(std::strlen(name), 259u);
    EXPECT_EQ(LogPathFor(R"(C:\tool.exe)", longName.c_str()), "<none>");
}

TEST(LogPath, KeepsDoubleByteCharactersWhole) {
    // 表 in code page 932 is 0x95 0x5C; its trail byte is not a separator.
    EXPECT_EQ(LogPathFor("C:\\dir\\\x95\x5C.exe", "Bar", IsShiftJisLead), "C:\\dir\\Bar.ZKE");
    // A cut application name never ends in half a character.
    std::string name(258, 'a');
    name += "\x95\x5C";
    char out[kPathCapacity];
    CopyAppName(name.c_str(), out, sizeof(out), IsShiftJisLead);
    EXPECT_EQ(std::strlen(out), 258u);
}

TEST(LogPath, MakesAFileNameOfAnyApplicationName) {
    struct Case {
        const char* app;
        const char* expected;  // the log's path beside C:\Apps\tool.exe
    };
    constexpr Case kCases[] = {
        // Separators and parent folders: the log stays in the executable's folder.
        {R"(..\..\Escaped)", R"(C:\Apps\.._.._Escaped.ZKE)"},
        {"sub\\Inner", R"(C:\Apps\sub_Inner.ZKE)"},
        {"sub/Inner", R"(C:\Apps\sub_Inner.ZKE)"},
        {"..", R"(C:\Apps\__.ZKE)"},
        // Characters no file name holds, control characters among them.
        {"Edge<>|", R"(C:\Apps\Edge___.ZKE)"},
        {"a:b*c?d\"e", R"(C:\Apps\a_b_c_d_e.ZKE)"},
        {"tab\there\x1F", R"(C:\Apps\tab_here_.ZKE)"},
        // A Cyrillic name that the ANSI code page could not hold reaches us as question marks.
        {"??????", R"(C:\Apps\______.ZKE)"},
        // Trailing dots and spaces, which the system would drop.
        {"App. .", R"(C:\Apps\App___.ZKE)"},
        {" lead.dot", R"(C:\Apps\ lead.dot.ZKE)"},
        // Device names, whatever their case or extension.
        {"CON", R"(C:\Apps\_CON.ZKE)"},
        {"nul", R"(C:\Apps\_nul.ZKE)"},
        {"Com1", R"(C:\Apps\_Com1.ZKE)"},
        {"LPT9.log", R"(C:\Apps\_LPT9.log.ZKE)"},
        {"aux .x", R"(C:\Apps\_aux .x.ZKE)"},
        {"CONSOLE", R"(C:\Apps\CONSOLE.ZKE)"},
        {"COM", R"(C:\Apps\COM.ZKE)"},
        // Never the executable itself, letter case aside.
        {"tool.exe", R"(C:\Apps\tool.exe.ZKE)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.app);
        EXPECT_EQ(LogPathFor(R"(C:\Apps\tool.exe)", c.app), c.expected);
    }
    EXPECT_EQ(LogPathFor(R"(C:\Apps\Tool.zke)", "TOOL"), R"(C:\Apps\TOOL_.ZKE)");
    // A double-byte character whose trail byte is a backslash stays whole.
    EXPECT_EQ(LogPathFor(R"(C:\Apps\tool.exe)", "\x95\x5C\\x", IsShiftJisLead), "C:\\Apps\\\x95\x5C_x.ZKE");
}
