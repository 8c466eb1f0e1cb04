#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "image/FixturePath.h"
#include "process/ModulePathWin.h"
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

namespace {

struct Answers {
    bool located = false, exported = false;
    std::string module, exportName;
    uint32_t section = 0, offset = 0, distance = 0;
};

Answers Ask(uint32_t pc) {
    LiveFrameInspector inspector;
    Answers a;
    char module[kPathCapacity] = {};
    SectionOffset where{0, 0};
    a.located = inspector.FindLogicalAddress(pc, module, &where);
    a.module = module;
    a.section = where.section;
    a.offset = where.offset;
    char name[kSymbolNameSize] = {};
    a.exported = inspector.FindNearestExport(pc, name, &a.distance);
    a.exportName = name;
    return a;
}

}  // namespace

// A module whose header in memory is made no-access, as anti-tamper code does: its place and
// its nearest export come from its file's header, the same as with the header there.
TEST(LiveFrameInspector, AModuleWithoutItsHeaderIsKnownFromItsFile) {
    HMODULE module = LoadLibraryA(FixturePath("FxExports.dll").c_str());
    ASSERT_NE(module, nullptr);
    const uint32_t pc =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetProcAddress(module, "Mike"))) + 5;
    const Answers intact = Ask(pc);
    ASSERT_TRUE(intact.located);
    ASSERT_TRUE(intact.exported);
    EXPECT_EQ(intact.exportName, "AliasOfMike");  // Mike's first name in name-table order
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(module, 0x1000, PAGE_NOACCESS, &old));
    const Answers hidden = Ask(pc);
    VirtualProtect(module, 0x1000, old, &old);
    EXPECT_TRUE(hidden.located);
    EXPECT_EQ(hidden.module, intact.module);
    EXPECT_EQ(hidden.section, intact.section);
    EXPECT_EQ(hidden.offset, intact.offset);
    EXPECT_TRUE(hidden.exported);
    EXPECT_EQ(hidden.exportName, intact.exportName);
    EXPECT_EQ(hidden.distance, 5u);
    FreeLibrary(module);
}

// The file of a loaded module is mapped only for a module: a data page has none.
TEST(LiveFrameInspector, OnlyAModuleHasAFileToMap) {
    HMODULE module = LoadLibraryA(FixturePath("FxExports.dll").c_str());
    ASSERT_NE(module, nullptr);
    MappedFile file;
    EXPECT_TRUE(MapModuleFile(reinterpret_cast<uintptr_t>(module), file));
    EXPECT_NE(file.Bytes(), nullptr);
    file.Close();
    FreeLibrary(module);
    void* data = VirtualAlloc(nullptr, 0x1000, MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(data, nullptr);
    EXPECT_FALSE(MapModuleFile(reinterpret_cast<uintptr_t>(data), file));
    EXPECT_EQ(file.Bytes(), nullptr);
    VirtualFree(data, 0, MEM_RELEASE);
}
