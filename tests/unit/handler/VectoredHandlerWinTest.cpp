#include <gtest/gtest.h>

#include <cstdint>

#include "handler/VectoredHandlerWin.h"

using namespace zkexhand;

// The exceptions a damaged stack brings are looked at further; the handled ones an
// application raises by the million, and the system's informational ones, are not.
TEST(VectoredHandler, LooksFurtherAtSystemFaultsOnly) {
    struct CodeCase {
        uint32_t code;
        bool looked;
    };
    constexpr CodeCase kCodes[] = {
        {0xC0000005, true},   // access violation
        {0xC00000FD, true},   // stack overflow
        {0xC000001D, true},   // illegal instruction
        {0xC0000374, true},   // heap corruption
        {0x80000001, true},   // guard page
        {0x80000003, true},   // breakpoint
        {0xE06D7363, false},  // a Microsoft C++ throw
        {0xE0434352, false},  // a .NET exception
        {0xE0000001, false},  // an application's own code
        {0x406D1388, false},  // a thread's name for the debugger
        {0x40010006, false},  // OutputDebugStringA
        {0x40000015, false},  // fatal application exit
        {0x000006BA, false},  // an RPC status raised as an exception
    };
    for (const CodeCase& c : kCodes) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(MayNeedVectoredReport(c.code), c.looked);
    }
}
