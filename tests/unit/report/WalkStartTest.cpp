/*
 * Tests where a stack walk starts when the instruction pointer may lie outside all modules. Each
 * case puts one word at ESP and a frame of two words at EBP into fake memory, then compares the
 * registers, the dump address and the return-address flag that FindWalkStart gives. The inspector
 * defined here decides which code belongs to a module, and ReturnAddressTest is there to tell
 * whether an address comes after a call.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "process/ScanModules.h"
#include "report/CallStack.h"

using namespace zkexhand;

namespace {

// Code in the host's code section is in a module; everything else is in none.
class HostOnlyInspector : public FrameInspector {
  public:
    explicit HostOnlyInspector(const CodeMap& code) : code_(code) {}
    bool FindLogicalAddress(uint32_t pc, char (&moduleName)[kPathCapacity], SectionOffset* where) override {
        const CodeMap::Range* range = code_.Find(pc);
        // The map can also hold code ranges of other modules; these count as no module here, just
        // like an address in no range.
        if (range == nullptr || range->moduleBase != kHostBase) return false;
        std::snprintf(moduleName, sizeof(moduleName), "C:\\app\\host.exe");
        *where = SectionOffset{1, pc - range->start};
        return true;
    }
    bool FindNearestSymbol(uint32_t, char (&)[kSymbolNameSize], uint32_t*) override { return false; }
    bool FindNearestExport(uint32_t, char (&)[kSymbolNameSize], uint32_t*) override { return false; }
    void WriteCodeListing(LineWriter&, uint32_t) override {}
    void WriteModuleVersionData(LineWriter&, const char*) override {}

  private:
    // Held by reference, so the map has to outlive the inspector.
    const CodeMap& code_;
};

constexpr uint32_t kEsp = kStackLimit + 0x100;
// The frame lies 0x40 above ESP. A saved frame pointer of kEbp + 0x40 leads further up the stack
// and continues the chain, while kEbp - 0x40 leads back down and breaks it.
constexpr uint32_t kEbp = kStackLimit + 0x140;
constexpr uint32_t kNoModule = 0x02530004;  // code the process made

}  // namespace

// Code in no module starts the walk at its caller: the call behind the return address on top
// of the stack, else the frame chain's next frame; code in a module starts where it is.
TEST(WalkStart, StartsAtTheCallerOfCodeInNoModule) {
    struct StartCase {
        const char* what;
        uint32_t eip;
        uint32_t top;           // the word at ESP
        uint32_t savedFp, ret;  // the frame at EBP
        WalkStart expected;
    };
    // When the top word is a return address, ESP moves 4 bytes past it and EBP stays, as the
    // called code has set up no frame. When the frame chain is used, the new address comes from
    // EBP + 4, EBP becomes the saved value and ESP becomes EBP + 8, just above the two words of
    // the frame. The dump still begins at the original ESP in each case, so the words skipped by
    // the walk stay visible.
    const StartCase cases[] = {
        {"code in a module",
         kAfterCallRel - 1,
         kAfterCallEax,
         kEbp + 0x40,
         kAfterCallMem,
         {{kAfterCallRel - 1, kEbp, kEsp}, kEsp, false}},
        {"called into no module",
         kNoModule,
         kAfterCallEax,
         kEbp + 0x40,
         kAfterCallMem,
         {{kAfterCallEax, kEbp, kEsp + 4}, kEsp, true}},
        {"a call to 0",
         0,
         kAfterCallRel,
         kEbp + 0x40,
         kAfterCallMem,
         {{kAfterCallRel, kEbp, kEsp + 4}, kEsp, true}},
        {"a jump with words pushed",
         0x10,
         0x1234,
         kEbp + 0x40,
         kAfterCallMem,
         {{kAfterCallMem, kEbp + 0x40, kEbp + 8}, kEsp, true}},
        {"the top word points into code but not after a call",
         kNoModule,
         kAfterJump,
         kEbp + 0x40,
         kAfterCallSib,
         {{kAfterCallSib, kEbp + 0x40, kEbp + 8}, kEsp, true}},
        {"no call and no chain: as it is",
         kNoModule,
         0x1234,
         kEbp - 0x40,
         kAfterCallMem,
         {{kNoModule, kEbp, kEsp}, kEsp, false}},
        {"the chain leads into no module: as it is",
         0,
         0x1234,
         kEbp + 0x40,
         kNoModule,
         {{0, kEbp, kEsp}, kEsp, false}},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so that no stack word of an earlier case can be taken for a
        // return address.
        ScanModules modules;
        modules.memory.PutWord(kEsp, c.top);
        modules.memory.PutWord(kEbp, c.savedFp);
        modules.memory.PutWord(kEbp + 4, c.ret);
        HostOnlyInspector inspector(modules.Code());
        ReturnAddressTest returns(modules.memory, modules.Code());
        const WalkStart start =
            FindWalkStart(modules.memory, inspector, returns, FrameRegisters{c.eip, kEbp, kEsp}, false);
        EXPECT_EQ(start.registers.Eip, c.expected.registers.Eip);
        EXPECT_EQ(start.registers.Ebp, c.expected.registers.Ebp);
        EXPECT_EQ(start.registers.Esp, c.expected.registers.Esp);
        EXPECT_EQ(start.dumpFrom, c.expected.dumpFrom);
        // True when the walk was moved to a caller: the first address then lies behind a call and
        // is not the instruction that was being executed.
        EXPECT_EQ(start.firstIsReturn, c.expected.firstIsReturn);
    }
}
