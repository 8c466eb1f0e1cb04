#include <gtest/gtest.h>

#include "ZkeFiles.h"
#include "cli/OptionsFile.h"

using namespace zkexhand;

namespace {

const std::vector<OptionDef> kDefs = {
    {"--db", nullptr, OptionDef::kValue, "DB", ""},
    {"--listen", nullptr, OptionDef::kValue, "HOST:PORT", ""},
    {"--trusted-proxy", nullptr, OptionDef::kValue, "ADDR", ""},
    {"--open-read", nullptr, OptionDef::kFlag, nullptr, ""},
};

}  // namespace

// The file's lines, then the command line over them: the values each option ends with, or the
// error that names the file's line.
TEST(OptionsFile, LinesCommentsRepeatsAndTheCommandLineOverThem) {
    TempFolder folder("options-file");
    struct Case {
        const char* text;
        std::vector<std::string> commandLine;
        std::map<std::string, std::vector<std::string>> expected;  // when error is ""
        std::string error;                                         // after "FILE:"
    };
    const Case cases[] = {
        {"# the collector\n\n  db = sqlite:/var/lib/zke/zke.db  \r\n\tlisten=0.0.0.0:8080\n",
         {},
         {{"--db", {"sqlite:/var/lib/zke/zke.db"}}, {"--listen", {"0.0.0.0:8080"}}},
         ""},
        // A value keeps what follows '=' whole, '#' and '=' too.
        {"db = postgresql://zke:a#b=c@host/zke\n", {}, {{"--db", {"postgresql://zke:a#b=c@host/zke"}}}, ""},
        // Twice: the later line holds; a repeatable option has both.
        {"listen = 127.0.0.1:1\nlisten = 127.0.0.1:2\ntrusted-proxy = 10.0.0.1\ntrusted-proxy = 10.0.0.2\n",
         {},
         {{"--listen", {"127.0.0.1:1", "127.0.0.1:2"}}, {"--trusted-proxy", {"10.0.0.1", "10.0.0.2"}}},
         ""},
        // The command line's replace the file's, a repeatable one's all of them.
        {"listen = 127.0.0.1:1\ntrusted-proxy = 10.0.0.1\ntrusted-proxy = 10.0.0.2\ndb = sqlite:a.db\n",
         {"--listen", "127.0.0.1:9", "--trusted-proxy", "10.0.0.3"},
         {{"--listen", {"127.0.0.1:9"}}, {"--trusted-proxy", {"10.0.0.3"}}, {"--db", {"sqlite:a.db"}}},
         ""},
        {"open-read = true\n", {}, {{"--open-read", {""}}}, ""},
        {"open-read = true\nopen-read = false\n", {}, {}, ""},
        {"\xEF\xBB\xBF"
         "db = sqlite:b.db\n",
         {},
         {{"--db", {"sqlite:b.db"}}},
         ""},
        {"db = sqlite:a.db\ntoken = 0123456789abcdef0123\n", {}, {}, "2: unknown option token"},
        {"--db = sqlite:a.db\n", {}, {}, "1: unknown option --db"},
        {"\n# x\nlisten 127.0.0.1:8080\n", {}, {}, "3: not a name = value line"},
        {"= sqlite:a.db\n", {}, {}, "1: unknown option (no name)"},
        {"db =\n", {}, {}, "1: db needs a value (DB)"},
        {"open-read = yes\n", {}, {}, "1: open-read is true or false"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        const std::string path = folder.Write("serve.conf", k.text);
        ParsedArgs file;
        std::string error;
        const bool read = ReadOptionsFile(path, kDefs, &file, &error);
        if (!k.error.empty()) {
            EXPECT_FALSE(read);
            EXPECT_EQ(error, path + ":" + k.error);
            continue;
        }
        ASSERT_TRUE(read) << error;
        ParsedArgs commandLine;
        ASSERT_TRUE(ParseArgs(k.commandLine, kDefs, &commandLine, &error)) << error;
        const ParsedArgs args = OverrideOptions(file, commandLine);
        EXPECT_EQ(args.options, k.expected);
    }
}

// Where a value came from: the file's line of the value a setting refused, none for the command
// line's; a secret's value is never in an error.
TEST(OptionsFile, ValuesKnowTheirLine) {
    TempFolder folder("options-lines");
    const std::string path =
        folder.Write("serve.conf",
                     "# c\ntrusted-proxy = 10.0.0.1\ntrusted-proxy = nonsense\ndb = sqlite:x\n"
                     "db = postgresql://zke:hunter2hunter2@db/zke\nlisten = bad\n");
    ParsedArgs file, commandLine;
    std::string error;
    ASSERT_TRUE(ReadOptionsFile(path, kDefs, &file, &error)) << error;
    EXPECT_EQ(file.Line("--trusted-proxy", "nonsense"), path + ":3");
    EXPECT_EQ(file.Line("--trusted-proxy", "10.0.0.1"), path + ":2");
    EXPECT_EQ(file.Line("--db"), path + ":5");
    ASSERT_TRUE(ParseArgs({"--listen", "127.0.0.1:1"}, kDefs, &commandLine, &error));
    const ParsedArgs args = OverrideOptions(file, commandLine);
    EXPECT_EQ(args.Line("--listen"), "");
    EXPECT_EQ(args.Line("--db"), path + ":5");

    const std::string secret =
        folder.Write("secret.conf", "db = sqlite:x\npostgresql://zke:hunter2hunter2@db\n");
    EXPECT_FALSE(ReadOptionsFile(secret, kDefs, &file, &error));
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    EXPECT_NE(error.find(secret + ":2:"), std::string::npos) << error;
}

TEST(OptionsFile, AFileThatCannotBeReadIsNamed) {
    TempFolder folder("options-unreadable");
    ParsedArgs file;
    for (const std::string& path : {folder.Path("missing.conf"), folder.Path()}) {
        std::string error;
        EXPECT_FALSE(ReadOptionsFile(path, kDefs, &file, &error));
        EXPECT_EQ(error.rfind(path + ": the options file ", 0), 0u) << error;
    }
}
