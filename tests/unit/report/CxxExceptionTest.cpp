#include <gtest/gtest.h>

#include <string>

#include "FakeMemory.h"
#include "report/CxxException.h"

namespace {

// Throw information at 0x5000: ThrowInfo, CatchableTypeArray at 0x5100, CatchableType at
// 0x5200, TypeDescriptor at 0x5300 with its name at 0x5308.
struct Thrown {
    FakeMemory memory;
    uint32_t parameters[3] = {kCxxThrowMagic, 0x7000, 0x5000};
    explicit Thrown(const std::string& name, size_t mapped = 0x1000) {
        memory.Map(0x5000, mapped);
        memory.PutWord(0x5000 + 12, 0x5100);
        memory.PutWord(0x5100, 1);
        memory.PutWord(0x5104, 0x5200);
        memory.PutWord(0x5204, 0x5300);
        if (0x308 + name.size() <= mapped) memory.Put(0x5308, std::vector<uint8_t>(name.begin(), name.end()));
    }
    bool Find(char (&name)[kTypeNameCapacity], uint32_t code = kCxxExceptionCode, uint32_t count = 3) {
        return FindThrownTypeName(memory, code, count, parameters, name);
    }
};

}  // namespace

TEST(ThrownTypeName, ReadsTheFirstCatchableTypeWithoutItsDot) {
    Thrown thrown(std::string(".?AVorder_error@@") + '\0');
    char name[kTypeNameCapacity];
    ASSERT_TRUE(thrown.Find(name));
    EXPECT_STREQ(name, "?AVorder_error@@");
}

TEST(ThrownTypeName, SaysNothingForAnythingElse) {
    char name[kTypeNameCapacity];
    {
        Thrown thrown(std::string(".?AVx@@") + '\0');
        EXPECT_FALSE(thrown.Find(name, 0xC0000005));
        EXPECT_FALSE(thrown.Find(name, kCxxExceptionCode, 4));
        thrown.parameters[0] = 0x19930521;
        EXPECT_FALSE(thrown.Find(name));
    }
    {
        Thrown thrown(std::string(".?AVx@@") + '\0');
        thrown.parameters[2] = 0x10;  // unreadable throw information
        EXPECT_FALSE(thrown.Find(name));
    }
    {
        Thrown thrown(std::string(".?AVx@@") + '\0');
        thrown.memory.PutWord(0x5100, 0);  // no catchable type
        EXPECT_FALSE(thrown.Find(name));
        thrown.memory.PutWord(0x5100, 1);
        thrown.memory.PutWord(0x5104, 0x9000);  // catchable type unreadable
        EXPECT_FALSE(thrown.Find(name));
    }
    {
        // 512 bytes without a terminator.
        Thrown thrown(std::string(512, 'A') + '\0');
        EXPECT_FALSE(thrown.Find(name));
    }
    {
        // 511 characters and the terminator fit.
        Thrown thrown(std::string(511, 'A') + '\0');
        ASSERT_TRUE(thrown.Find(name));
        EXPECT_EQ(std::string(name).size(), 511u);
    }
    {
        // The name runs into unmapped memory before its terminator.
        Thrown thrown(".?AVorder_error@@", 0x308 + 17);
        EXPECT_FALSE(thrown.Find(name));
    }
}
