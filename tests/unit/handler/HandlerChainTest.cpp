/*
 * Lays out a chain of handler records in an array that stands in for a stack and lets
 * WalkHandlerChain follow it. The first test walks the chain intact and checks the final record it
 * reports; the second bends one spot per case and expects a refusal. Most cases alter the second
 * record, so the walk has to pass a sound first record before it meets the damage.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "handler/HandlerChain.h"

using namespace zkexhand;

namespace {

uint32_t AddressOf(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// A stack of 64 words with three records at words 8, 20 and 40; the test bends one of them.
struct FakeStack {
    alignas(8) uint32_t words[64] = {};
    uint32_t limit() const { return AddressOf(words); }
    // One past the last word, 256 bytes above limit(), so the last place a whole two-word record
    // fits is word 62.
    uint32_t base() const { return AddressOf(words + 64); }
    uint32_t at(int word) const { return AddressOf(words + word); }
    FakeStack() {
        Link(8, at(20), 0x00401000);
        Link(20, at(40), 0x00402000);
        Link(40, kEndOfChain, 0x7BC00000);
    }
    // A record is two adjacent words, next and then handler, which is why words[21] is the handler
    // of the record at word 20.
    void Link(int word, uint32_t next, uint32_t handler) {
        words[word] = next;
        words[word + 1] = handler;
    }
};

}  // namespace

TEST(HandlerChain, SoundChainEndsInItsFinalRecord) {
    FakeStack stack;
    uint32_t finalAddress = 0;
    ChainRecord final{};
    ASSERT_TRUE(WalkHandlerChain(stack.at(8), stack.limit(), stack.base(), &finalAddress, &final));
    EXPECT_EQ(finalAddress, stack.at(40));
    EXPECT_EQ(final.handler, 0x7BC00000u);
}

TEST(HandlerChain, RefusesWhatExceptionChainValidationRefuses) {
    struct Case {
        const char* what;
        void (*bend)(FakeStack&);
        uint32_t headWord;
    };
    const Case kCases[] = {
        {"next below the record", [](FakeStack& s) { s.words[20] = s.at(8); }, 8},
        {"next is the record itself", [](FakeStack& s) { s.words[20] = s.at(20); }, 8},
        {"next not 4-aligned", [](FakeStack& s) { s.words[20] = s.at(40) + 2; }, 8},
        {"next above the stack", [](FakeStack& s) { s.words[20] = s.base() + 64; }, 8},
        {"last record straddles the base", [](FakeStack& s) { s.words[20] = s.base() - 4; }, 8},
        {"next at garbage", [](FakeStack& s) { s.words[20] = 0x41414141; }, 8},
        {"handler on the stack", [](FakeStack& s) { s.words[21] = s.at(50); }, 8},
        {"no final record", [](FakeStack& s) { s.Link(40, s.at(60), 0x00403000); }, 8},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh stack, because bend changes the words in place.
        FakeStack stack;
        c.bend(stack);
        EXPECT_FALSE(WalkHandlerChain(stack.at(c.headWord), stack.limit(), stack.base(), nullptr, nullptr));
    }
    FakeStack stack;
    // Starts one whole record, 8 bytes, below the lowest stack address.
    EXPECT_FALSE(WalkHandlerChain(stack.limit() - 8, stack.limit(), stack.base(), nullptr, nullptr))
        << "head below the stack";
    EXPECT_FALSE(WalkHandlerChain(kEndOfChain, stack.limit(), stack.base(), nullptr, nullptr))
        << "empty chain";
}
