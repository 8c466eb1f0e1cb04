// Module names in code page 932 (run with a Japanese locale): letter case is ignored only for
// single-byte letters, and a double-byte character is one unit, whatever its trail byte.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/CrashHeap.h"
#include "report/ModuleNameList.h"

using namespace zkexhand;

TEST(ModuleNameListCodePage932, DoubleBytePathsAreComparedCharacterByCharacter) {
    ASSERT_EQ(GetACP(), 932u) << "the test needs Wine's Japanese code page (LC_ALL=ja_JP.UTF-8)";
    ASSERT_TRUE(CrashHeapCreate());
    ModuleNameList list;
    // 表 (95 5C) in a folder name; the two spellings differ only in single-byte letters.
    ModuleNameListAdd(list, "C:\\\x95\x5C\\Lib.dll");
    ModuleNameListAdd(list, "c:\\\x95\x5C\\LIB.DLL");
    // ア (83 41) and ャ (83 61): their trail bytes are 'A' and 'a', yet they are different names.
    ModuleNameListAdd(list, "C:\\\x83\x41.dll");
    ModuleNameListAdd(list, "C:\\\x83\x61.dll");
    std::vector<std::string> names;
    for (const ModuleNameNode* node = list.head; node != nullptr; node = node->next)
        names.push_back(node->name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"C:\\\x95\x5C\\Lib.dll", "C:\\\x83\x41.dll", "C:\\\x83\x61.dll"}));
    ModuleNameListFree(list);
}
