/*
 * Checks the text that says why a process failed. Facts go into a CauseFacts, WriteCause sends
 * them through a LineWriter into a StringSink, and the result is compared with the exact lines
 * expected. The helpers that prepare such facts are also tested directly: FitTypeName shortens a
 * type name, AccessKindName picks the word for an access, and ReadCauseText copies text out of a
 * FakeMemory whose mapped ranges end where a read must stop.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestSink.h"
#include "process/FakeMemory.h"
#include "report/Cause.h"

using namespace zkexhand;

namespace {

std::string Written(const CauseFacts& facts) {
    StringSink sink;
    LineWriter writer(sink);
    WriteCause(writer, facts);
    return sink.Text();
}

// Builds a place in section 1 of a module whose section starts at 0x401000, so 0x401D28 becomes
// 0001:00000D28. The value must not lie below 0x401000, or the unsigned subtraction wraps. A null
// name leaves the name flag false, and the written line then ends after the module path.
CodePlace Place(uint32_t value, const char* module, const char* name, uint32_t distance) {
    CodePlace place{value, {1, value - 0x401000}, {}, name != nullptr, {}, distance};
    std::snprintf(place.module, sizeof(place.module), "%s", module);
    if (name != nullptr) std::snprintf(place.name, sizeof(place.name), "%s", name);
    return place;
}

}  // namespace

TEST(Cause, WritesEachFactOnItsLine) {
    EXPECT_EQ(Written(CauseFacts{}), "") << "nothing to say: no section";
    const CodePlace thrown = Place(0x401D28, "C:\\app\\Host.exe", "ThrowOrder", 0x68);
    const CodePlace called = Place(0x40160A, "C:\\app\\Host.exe", nullptr, 0);
    // Facts are set out of order on purpose of the comparison: the order of the lines is fixed by
    // WriteCause, with the abort line ahead of the exception, its text and the place of the throw.
    CauseFacts f;
    f.abortCalled = true;
    f.thrownType = "order_error";
    f.what = "over limit";
    f.thrownAt = &thrown;
    EXPECT_EQ(Written(f),
              "\r\nCause:\r\n"
              "    abort() was called\r\n"
              "    C++ exception: order_error\r\n"
              "    what(): over limit\r\n"
              "    thrown at 00401D28  0001:00000D28  C:\\app\\Host.exe  ThrowOrder+0x68\r\n");
    CauseFacts g;
    // Both addresses are 0 here, so kind 0 gives "execution" rather than "read". The access
    // address and noModuleAddress keep their defaults, which is why both lines show 00000000.
    g.access = AccessKindName(0, 0, 0);
    g.noModule = NoModuleEntry::BadCall;
    g.calledFrom = &called;
    g.heapCorrupted = true;
    // With no parameterExpression beside it, the flag gives the general sentence about the C
    // runtime. The next set of facts adds the expression, function, file and line, and the
    // detailed sentence then replaces the general one.
    g.invalidParameter = true;
    g.pureCall = true;
    EXPECT_EQ(Written(g),
              "\r\nCause:\r\n"
              "    execution of address 00000000\r\n"
              "    the code at 00000000 is in no module: a call through a bad pointer; called from "
              "0040160A  0001:0000060A  C:\\app\\Host.exe\r\n"
              "    the heap manager found its heap corrupted\r\n"
              "    invalid parameter passed to the C runtime\r\n"
              "    pure virtual function call\r\n");
    CauseFacts h;
    h.assertion = "x == 1";
    h.assertionFile = "a.cpp";
    h.assertionLine = 7;
    h.invalidParameter = true;
    h.parameterExpression = "p != 0";
    h.parameterFunction = "strcpy_s";
    h.parameterFile = "s.cpp";
    h.parameterLine = 42;
    EXPECT_EQ(Written(h),
              "\r\nCause:\r\n"
              "    assertion failed: x == 1 (a.cpp:7)\r\n"
              "    invalid parameter: p != 0 in strcpy_s (s.cpp:42)\r\n");
}

// How code in no module came to run, with the call that went there where one did.
TEST(Cause, SaysHowCodeInNoModuleCameToRun) {
    const CodePlace called = Place(0x40160A, "C:\\app\\Host.exe", "RunCode", 0xA);
    struct NoModuleCase {
        NoModuleEntry entry;
        bool called;
        const char* line;
    };
    const NoModuleCase cases[] = {
        {NoModuleEntry::BadJump, false,
         "    the code at 02530000 is in no module: a jump or return to a bad address\r\n"},
        {NoModuleEntry::RanThere, false,
         "    the code at 02530000 is in no module: code that no loaded module holds\r\n"},
        {NoModuleEntry::RanThere, true,
         "    the code at 02530000 is in no module: code that no loaded module holds; called from "
         "0040160A  0001:0000060A  C:\\app\\Host.exe  RunCode+0xA\r\n"},
    };
    for (const NoModuleCase& c : cases) {
        SCOPED_TRACE(c.line);
        CauseFacts f;
        f.noModule = c.entry;
        f.noModuleAddress = 0x02530000;
        // A null calledFrom leaves out the "; called from" part. The two RanThere cases differ
        // only in this pointer.
        if (c.called) f.calledFrom = &called;
        EXPECT_EQ(Written(f), std::string("\r\nCause:\r\n") + c.line);
    }
}

// A name that does not fit its line, or was not read whole, ends in the mark.
TEST(Cause, CutsALongOrUnterminatedTypeNameWithAMark) {
    const std::string mark = kCutTypeNameMark;
    // The longest part of a name that can stand before the mark: the capacity less the mark and
    // the terminating NUL.
    const size_t kept = kCauseTypeCapacity - mark.size() - 1;
    struct FitCase {
        std::string name;
        bool cut;
        std::string line;
    };
    // The boundary lies between the third and fourth case: capacity - 1 characters still fit with
    // their NUL, while one more forces the name down to the kept length plus the mark. A short
    // name read incompletely keeps its whole text and gets the mark as well.
    const FitCase cases[] = {
        {"order_error", false, "order_error"},
        {"order_error", true, "order_error" + mark},
        {std::string(kCauseTypeCapacity - 1, 'T'), false, std::string(kCauseTypeCapacity - 1, 'T')},
        {std::string(kCauseTypeCapacity, 'T'), false, std::string(kept, 'T') + mark},
        {std::string(2000, 'T'), true, std::string(kept, 'T') + mark},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name.size());
        char line[kCauseTypeCapacity];
        FitTypeName(c.name.c_str(), c.cut, line);
        EXPECT_EQ(line, c.line);
    }
}

TEST(Cause, NamesTheAccessKind) {
    EXPECT_STREQ(AccessKindName(0, 0x10, 0x401000), "read");
    EXPECT_STREQ(AccessKindName(1, 0x10, 0x401000), "write");
    // Kind 8 means execution by itself. Kind 0 means it only when the two addresses are equal, as
    // in the next check; with 0x10 and 0x401000 it is a read.
    EXPECT_STREQ(AccessKindName(8, 0x500000, 0x500000), "execution");
    EXPECT_STREQ(AccessKindName(0, 0x500000, 0x500000), "execution") << "an instruction fetch";
    // An unknown kind has no word, so callers must be ready for a null pointer.
    EXPECT_EQ(AccessKindName(5, 0x10, 0x401000), nullptr);
}

TEST(Cause, ReadsTextWithinItsBounds) {
    FakeMemory memory;
    memory.Map(0x1000, 0x1000);
    memory.Put(0x1000, {'a', 'b', '\r', '\n', 0});
    // UTF-16 text, low byte first: 'w', U+00E9, '!' and a two-byte terminator. Read with the wide
    // flag it gives "w?!", because the character outside ASCII is replaced by one question mark.
    memory.Put(0x1100, {'w', 0, 0xE9, 0, '!', 0, 0, 0});
    memory.Map(0x3000, 0x1000, true, 'Z');  // no terminator before the end of the mapping
    char text[kCauseTextCapacity];
    ASSERT_TRUE(ReadCauseText(memory, 0x1000, false, text));
    EXPECT_STREQ(text, "ab??");
    ASSERT_TRUE(ReadCauseText(memory, 0x1100, true, text));
    EXPECT_STREQ(text, "w?!");
    ASSERT_TRUE(ReadCauseText(memory, 0x3000, false, text));
    // The text has no terminator within reach, so the copy stops at the buffer's capacity and
    // keeps the last byte for its own NUL.
    EXPECT_EQ(std::string(text), std::string(kCauseTextCapacity - 1, 'Z'));
    // Address 0x3F80 leaves 0x80 bytes before the mapping ends at 0x4000. Meeting the end of
    // readable memory after some text is a success with what was read; only a read that yields no
    // text fails.
    ASSERT_TRUE(ReadCauseText(memory, 0x3F00 + 0x80, false, text));
    EXPECT_EQ(std::string(text), std::string(0x80, 'Z')) << "up to the end of what can be read";
    EXPECT_FALSE(ReadCauseText(memory, 0x9000, false, text));
    EXPECT_FALSE(ReadCauseText(memory, 0x1004, false, text)) << "empty";
}
