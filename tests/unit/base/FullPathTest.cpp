#include <gtest/gtest.h>

#include <string>

#include "base/FullPath.h"

using namespace zkexhand;

namespace {

struct FullPathCase {
    const char* given;
    const char* current;
    const char* expected;  // null: refused
};
const FullPathCase kFullPathCases[] = {
    {R"(C:\logs\app.log)", R"(D:\work)", R"(C:\logs\app.log)"},
    {"c:/logs//./x/../app.log", R"(D:\work)", R"(c:\logs\app.log)"},
    {R"(C:\..\..\app.log)", R"(D:\work)", R"(C:\app.log)"},
    {R"(app.log)", R"(D:\work)", R"(D:\work\app.log)"},
    {R"(..\..\..\app.log)", R"(D:\work\sub\)", R"(D:\app.log)"},
    {R"(\root.log)", R"(D:\work\sub)", R"(D:\root.log)"},
    {R"(\\server\share\dir\..\..\f.log)", R"(D:\work)", R"(\\server\share\f.log)"},
    {R"(C:dir\app.log)", R"(D:\work)", nullptr},
    {R"(\\server)", R"(D:\work)", nullptr},
    {R"(\\server\share\)", R"(D:\work)", nullptr},
    {R"(C:\)", R"(D:\work)", nullptr},
    {R"(C:\dir\..)", R"(D:\work)", nullptr},
    {R"(app.log)", R"(\\server\share\dir)", nullptr},
    {R"(app.log)", "", nullptr},
};

TEST(MakeFullPath, ResolvesAsTheSystemWouldAndRefusesWhatItCannotName) {
    for (const FullPathCase& c : kFullPathCases) {
        SCOPED_TRACE(std::string(c.given) + " in " + c.current);
        char out[260];
        const std::string given = c.given, current = c.current;
        const size_t length =
            MakeFullPath(given.data(), given.size(), current.data(), current.size(), out, sizeof(out));
        if (c.expected == nullptr) {
            EXPECT_EQ(length, 0u) << out;
        } else {
            ASSERT_NE(length, 0u);
            EXPECT_EQ(std::string(out, length), c.expected);
            EXPECT_EQ(out[length], '\0');
        }
    }
}

// A result that does not fit is refused whole, never cut: at the bound and one past it.
TEST(MakeFullPath, ResultOfTheCapacityIsRefused) {
    const std::string fits = "C:\\" + std::string(6, 'a');  // 9 characters and the terminator
    char out[10];
    EXPECT_EQ(MakeFullPath(fits.data(), fits.size(), "", 0, out, sizeof(out)), 9u);
    const std::string over = fits + "a";
    EXPECT_EQ(MakeFullPath(over.data(), over.size(), "", 0, out, sizeof(out)), 0u);
}

}  // namespace
