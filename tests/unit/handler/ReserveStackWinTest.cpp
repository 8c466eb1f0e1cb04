#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>

#include "base/GuardedCall.h"
#include "handler/HandlerChain.h"
#include "handler/ReserveStackWin.h"

using namespace zkexhand;

namespace {

struct ChainSeen {
    bool sound = false;
    uint32_t head = 0, limit = 0, base = 0, finalAddress = 0;
    ChainRecord final{};
};

void LookAtChain(ChainSeen* seen) {
    void *limit = nullptr, *base = nullptr;
    CurrentStackBounds(&limit, &base);
    seen->head = CurrentChainHead();
    seen->limit = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(limit));
    seen->base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
    seen->sound = WalkHandlerChain(seen->head, seen->limit, seen->base, &seen->finalAddress, &seen->final);
}

}  // namespace

// Inside a guarded section on the reserve stack, the chain is what exception-chain validation
// accepts: the guard's record first, then the reserve's final record, whose handler is the
// thread's own final one.
TEST(ReserveStack, ChainEndsInACopyOfTheThreadsFinalRecord) {
    ChainSeen before;
    LookAtChain(&before);
    ASSERT_TRUE(before.sound) << "the test thread's own chain";

    static ChainSeen inside;
    static bool guardedRan;
    guardedRan = false;
    RunOnReserveStack([](void*) { guardedRan = RunGuarded([] { LookAtChain(&inside); }, nullptr); }, nullptr);
    ASSERT_TRUE(guardedRan);
    ASSERT_TRUE(inside.sound);
    EXPECT_NE(inside.limit, before.limit) << "the reserve's bounds";
    EXPECT_NE(inside.head, inside.finalAddress) << "the guard's record comes first";
    EXPECT_EQ(inside.finalAddress, inside.base - sizeof(ChainRecord))
        << "the final record at the reserve's top";
    EXPECT_EQ(inside.final.next, kEndOfChain);
    EXPECT_EQ(inside.final.handler, before.final.handler);

    // And everything is back afterwards.
    ChainSeen after;
    LookAtChain(&after);
    EXPECT_EQ(after.head, before.head);
    EXPECT_EQ(after.base, before.base);
}
