#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "report/LiveFrameInspectorWin.h"

using namespace zkexhand;

extern "C" __attribute__((noinline)) int LiveInspectorProbeFunction(int value) {
    return value * 3 + 1;
}

// The test program keeps the COFF symbol table its linker wrote: the live inspector names
// its own code from it, looked up in the file it was loaded from.
TEST(LiveFrameInspector, NamesCodeFromTheModuleFilesSymbolTable) {
    LiveFrameInspector inspector;
    const uint32_t function = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&LiveInspectorProbeFunction));
    char name[kSymbolNameSize];
    uint32_t distance = 0;
    ASSERT_TRUE(inspector.FindNearestSymbol(function + 2, name, &distance));
    EXPECT_EQ(std::string(name), "LiveInspectorProbeFunction");
    EXPECT_EQ(distance, 2u);
    // Again, from the file the first lookup left mapped, and in a system module.
    ASSERT_TRUE(inspector.FindNearestSymbol(function, name, &distance));
    EXPECT_EQ(distance, 0u);
    const auto exported =
        reinterpret_cast<uintptr_t>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount"));
    if (inspector.FindNearestSymbol(static_cast<uint32_t>(exported), name, &distance)) {
        EXPECT_NE(std::string(name).find("GetTickCount"), std::string::npos) << name;
    }
}

TEST(LiveFrameInspector, MemoryOfNoModuleHasNoSymbol) {
    void* data = VirtualAlloc(nullptr, 0x1000, MEM_COMMIT, PAGE_EXECUTE_READWRITE);
    ASSERT_NE(data, nullptr);
    LiveFrameInspector inspector;
    char name[kSymbolNameSize];
    uint32_t distance = 0;
    EXPECT_FALSE(inspector.FindNearestSymbol(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)), name,
                                             &distance));
    EXPECT_FALSE(inspector.FindNearestSymbol(0, name, &distance));
    VirtualFree(data, 0, MEM_RELEASE);
}
