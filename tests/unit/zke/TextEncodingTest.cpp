#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/TextEscape.h"
#include "triage/TextEncoding.h"

#ifdef _WIN32
#include <windows.h>

#include "base/WideTextWin.h"
#endif

using namespace zkexhand;

TEST(ShownText, TurnsEscapesBackAndLeavesOtherTextAsItIs) {
    // Code page 1252: 0xE9 is e acute.
    EXPECT_EQ(ShownText("C:\\caf\xE9\\tool.exe", 1252), "C:\\caf\xE9\\tool.exe")
        << "no escape: unchanged bytes";
    EXPECT_EQ(ShownText("C:\\<U+041F><U+0430>\\caf\xE9.exe", 1252), "C:\\\xD0\x9F\xD0\xB0\\caf\xC3\xA9.exe");
    EXPECT_EQ(ShownText("a <U+003C>U+0041> b <U+1F600>", 1252), "a <U+0041> b \xF0\x9F\x98\x80");
    EXPECT_EQ(ShownText("<U+D800> <U+41F>", 1252), "\xEF\xBF\xBD <U+41F>")
        << "a lone surrogate, a non-escape";
}

#ifdef _WIN32
// The report's text of a wide path and zke's reading of it give the path back, whatever the
// ANSI code page of the test (1252, or 932 in the run under a Japanese locale, which holds
// Cyrillic and Japanese and escapes only the rest).
TEST(ShownText, GivesBackEveryCharacterThatTheReportEscaped) {
    const wchar_t* const kPaths[] = {
        L"C:\\Apps\\tool.exe",
        L"C:\\\x041F\x0430\x043F\x043A\x0430\\tool.exe",              // Папка
        L"C:\\\x65E5\x672C\x8A9E\x30D5\x30A9\x30EB\x30C0\\tool.exe",  // 日本語フォルダ
        L"C:\\caf\x00E9\\\x0100\\x.exe",                              // é, and Ā that 1252 only best-fits
        L"C:\\a <U+0041> b\\\xD83D\xDE00.exe",                        // a literal escape, a pair
    };
    for (const wchar_t* path : kPaths) {
        const size_t length = wcslen(path);
        char text[260];
        const size_t written = WideToReportText(path, length, text, sizeof(text));
        ASSERT_EQ(std::strlen(text), written);
        char utf8[520];
        const int utf8Length = WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(length), utf8,
                                                   sizeof(utf8), nullptr, nullptr);
        SCOPED_TRACE(std::string(utf8, utf8Length));
        if (HasCodePointEscape(text)) {
            EXPECT_EQ(ShownText(text, GetACP()), std::string(utf8, utf8Length));
        } else {
            // All of it in the code page: written as the system converts it, and shown so.
            char ansi[520];
            BOOL lossy = FALSE;
            const int ansiLength =
                WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path, static_cast<int>(length), ansi,
                                    sizeof(ansi), nullptr, &lossy);
            EXPECT_FALSE(lossy);
            EXPECT_EQ(std::string(text), std::string(ansi, ansiLength));
            EXPECT_EQ(ShownText(text, GetACP()), text);
            EXPECT_EQ(CodePageToUtf8(text, GetACP()), std::string(utf8, utf8Length)) << "no character lost";
        }
    }
}

TEST(WideToReportText, CutsAtACharacterBoundary) {
    const wchar_t path[] = L"ab\x0100";  // A with macron: neither 1252 nor 932 holds it
    for (size_t capacity = 1; capacity <= 12; ++capacity) {
        SCOPED_TRACE(capacity);
        char text[12];
        const size_t written = WideToReportText(path, 3, text, capacity);
        const std::string expected = std::string("ab<U+0100>")
                                         .substr(0, capacity <= 2   ? capacity - 1
                                                    : capacity < 11 ? 2
                                                                    : 10);
        EXPECT_EQ(std::string(text, written), expected);
    }
}
#endif
