/*
 * Checks which folder, key and name StoreFilePath joins into a store path, and how the store
 * command answers input that it will not take. The first test calls the function directly over a
 * table of parts. The second runs zke on files in a TempFolder and checks the exit status, both
 * streams and what is left on disk.
 */
#include <gtest/gtest.h>

#include <string>

#include "ZkeFiles.h"
#include "triage/StoreAdd.h"

using namespace zkexhand;

// A store path never leaves the store: every part a plain file name, the key hex digits.
TEST(StoreFilePath, RefusesWhatCouldClimbOut) {
    // Each refused row spoils one part of the good app.exe triple, so a failure points at that
    // part. The text in why is searched for in the error, not compared whole.
    struct PathCase {
        const char* folder;
        const char* key;
        const char* name;
        const char* why;  // null: taken
    };
    const PathCase cases[] = {
        {"app.exe", "6B2F3B1B88000", "app.exe", nullptr},
        {"app.pdb", "EA0F5CEAC299650863B15F53E51718791", "app.pdb", nullptr},
        {"..", "6B2F3B1B88000", "app.exe", "climbs out of the store"},
        {"app.exe", "6B2F3B1B88000", "..", "climbs out of the store"},
        {".", "6B2F3B1B88000", "app.exe", "climbs out of the store"},
        {"app.exe", "..", "app.exe", "is not hex digits"},
        {"/etc", "6B2F3B1B88000", "app.exe", "has a path separator"},
        {"app.exe", "6B2F3B1B88000", "../../x.exe", "has a path separator"},
        {"app.exe", "6B2F3B1B88000", "..\\..\\x.exe", "has a path separator"},
        {"C:app.exe", "6B2F3B1B88000", "app.exe", "has a colon"},
        {"app.exe", "6B2F3B1B88000", "app.exe:stream", "has a colon"},
        {"app.exe", "6B2F/3B1B", "app.exe", "is not hex digits"},
        {"app.exe", "", "app.exe", "is not hex digits"},
        {"", "6B2F3B1B88000", "app.exe", "an empty name"},
        {"app\n.exe", "6B2F3B1B88000", "app.exe", "a control character"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + "|" + c.key + "|" + c.name);
        std::string path, error;
        const bool ok = StoreFilePath("/store", c.folder, c.key, c.name, &path, &error);
        EXPECT_EQ(ok, c.why == nullptr) << error;
        if (c.why == nullptr)
            EXPECT_EQ(path, (std::filesystem::path("/store") / c.folder / c.key / c.name).string());
        else
            EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

TEST(StoreAdd, RefusesFilesThatAreNoModuleAndMapsAlone) {
    TempFolder folder("store-add");
    const std::string text = folder.Write("notes.exe", "not a PE file");
    const std::string map = folder.Write("app.map", "a map");
    const ZkeRun run = Zke({"store", "add", text, map, "--store", folder.Path("store")});
    EXPECT_EQ(run.status, kExitBadFile);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(text + ": not an executable, a DLL or a PDB, not filed"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(map + ": a map file is filed beside its executable"), std::string::npos)
        << run.err;
    // A refusal must leave no trace: a store folder created before the files are checked would
    // fail here.
    EXPECT_FALSE(std::filesystem::exists(folder.Path("store")));
    // The same file without --store gives the usage status instead of the bad-file one, so the
    // missing option decides, not the file's content.
    EXPECT_EQ(Zke({"store", "add", text}).status, kExitUsage);
    EXPECT_EQ(Zke({"store", "list", "--store", folder.Path("store")}).status, kExitUsage);
}
