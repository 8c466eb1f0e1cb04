#include <gtest/gtest.h>

#include "ScanModules.h"
#include "process/FindCaller.h"

using namespace zkexhand;

namespace {

// The library stands for a C runtime: abort at 0x10002100, raise at 0x10002200, and a call
// site in it (kLibraryCall) for frames that return into it. The host calls abort through a
// jump thunk, raise through an import slot, and another host function.
constexpr uint32_t kAbortEntry = 0x10002100;
constexpr uint32_t kRaiseEntry = 0x10002200;
constexpr uint32_t kAfterAbortCall = 0x401A25;        // E8 to the thunk at 0x401A00
constexpr uint32_t kAfterOtherCall = 0x401A45;        // E8 to a host function
constexpr uint32_t kAfterRaiseImportCall = 0x401A66;  // FF 15 through the slot at 0x402104

class CallerFixture {
  public:
    CallerFixture() {
        FakeMemory& m = modules.memory;
        m.Put(0x401A00, {0xFF, 0x25, 0x00, 0x21, 0x40, 0x00});
        m.PutWord(0x402100, kAbortEntry);
        m.Put(0x401A20, {0xE8});
        m.PutWord(0x401A21, 0x401A00 - kAfterAbortCall);
        m.Put(0x401A40, {0xE8});
        m.PutWord(0x401A41, 0x401100 - kAfterOtherCall);
        m.Put(0x401A60, {0xFF, 0x15, 0x04, 0x21, 0x40, 0x00});
        m.PutWord(0x402104, kRaiseEntry);
    }
    // A frame at fp: the saved frame pointer and the return address.
    void Frame(uint32_t fp, uint32_t next, uint32_t ret) {
        modules.memory.PutWord(fp, next);
        modules.memory.PutWord(fp + 4, ret);
    }
    bool Find(uint32_t esp, uint32_t ebp, CallerReturn* found) {
        const EntryPoints excluded = {{kLibraryBase}, 1};
        const EntryPoints entries = {{kAbortEntry, kRaiseEntry}, 2};
        return FindCaller(modules.memory, modules.Code(), esp, ebp, {kStackLimit, kStackBase}, excluded,
                          entries, found);
    }
    ScanModules modules;
};

constexpr uint32_t kEsp = kStackLimit + 0x100;

}  // namespace

TEST(FindCaller, FollowsTheFramesOutOfTheRuntime) {
    CallerFixture f;
    f.modules.memory.PutWord(kEsp + 0x30, kAfterOtherCall);  // a word an earlier call left
    f.Frame(kEsp + 0x10, kEsp + 0x40, kLibraryCall);
    f.Frame(kEsp + 0x40, kEsp + 0x80, kAfterAbortCall);
    CallerReturn found{};
    ASSERT_TRUE(f.Find(kEsp, kEsp + 0x10, &found));
    EXPECT_EQ(found.stackAddress, kEsp + 0x44);
    EXPECT_EQ(found.value, kAfterAbortCall);
    EXPECT_EQ(found.callerFrame, kEsp + 0x80);
}

TEST(FindCaller, FindsTheCallerThatAFramelessFunctionHid) {
    // raise kept no frame: the chain goes from the handler's frame straight to its caller's.
    CallerFixture f;
    f.modules.memory.PutWord(kEsp + 0x30, kAfterOtherCall);
    f.modules.memory.PutWord(kEsp + 0x50, kAfterRaiseImportCall);
    f.Frame(kEsp + 0x10, kEsp + 0x80, kLibraryCall);
    f.Frame(kEsp + 0x80, kEsp + 0xC0, kAfterOtherCall);
    CallerReturn found{};
    ASSERT_TRUE(f.Find(kEsp, kEsp + 0x10, &found));
    EXPECT_EQ(found.stackAddress, kEsp + 0x50);
    EXPECT_EQ(found.value, kAfterRaiseImportCall);
    EXPECT_EQ(found.callerFrame, kEsp + 0x80);
}

// The caller keeps no frame pointer: the runtime's frame saved what its register held (2, as
// libstdc++'s terminate handler leaves it). The caller's frame is the first record above.
TEST(FindCaller, GivesAFramelessCallerTheFirstFrameAboveIt) {
    for (uint32_t saved : {2u, kEsp + 0x41, kEsp + 0x20}) {
        SCOPED_TRACE(saved);
        CallerFixture f;
        f.Frame(kEsp + 0x10, kEsp + 0x40, kLibraryCall);
        f.Frame(kEsp + 0x40, saved, kAfterAbortCall);
        f.modules.memory.PutWord(kEsp + 0x60, kEsp + 0x90);      // a stack address, then no return address
        f.modules.memory.PutWord(kEsp + 0x70, kAfterOtherCall);  // a return address, a number below it
        f.Frame(kEsp + 0x90, kEsp + 0xC0, kAfterOtherCall);
        CallerReturn found{};
        ASSERT_TRUE(f.Find(kEsp, kEsp + 0x10, &found));
        EXPECT_EQ(found.value, kAfterAbortCall);
        EXPECT_EQ(found.callerFrame, kEsp + 0x90);
    }
}

TEST(FindCaller, WithoutFramePointersTakesTheFirstCallThatCanReachTheRuntime) {
    CallerFixture f;
    f.modules.memory.PutWord(kEsp + 0x08, kAfterOtherCall);
    f.modules.memory.PutWord(kEsp + 0x10, kLibraryCall);
    f.modules.memory.PutWord(kEsp + 0x20, kAfterCallEax);  // through a register: cannot be followed
    CallerReturn found{};
    ASSERT_TRUE(f.Find(kEsp, 0, &found));
    EXPECT_EQ(found.stackAddress, kEsp + 0x20);
    EXPECT_EQ(found.value, kAfterCallEax);
    EXPECT_EQ(found.callerFrame, 0u);
    EXPECT_FALSE(f.Find(kStackBase, 0, &found)) << "ESP outside the stack";
}
