/*
 * Checks that a linked list of module paths holds each path once, whatever its letter case, and
 * cuts long paths to the node's array. The tests create the crash heap first, add paths, walk the
 * nodes from the head and then free the list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/CrashHeap.h"
#include "report/ModuleNameList.h"

using namespace zkexhand;

namespace {

std::vector<std::string> Names(const ModuleNameList& list) {
    std::vector<std::string> names;
    for (const ModuleNameNode* node = list.head; node != nullptr; node = node->next)
        names.push_back(node->name);
    return names;
}

}  // namespace

// Two of the six calls repeat an earlier path in other letter case and one passes null, so three
// names remain.
TEST(ModuleNameList, KeepsFirstSpellingInOrderOfFirstAppearance) {
    ASSERT_TRUE(CrashHeapCreate());
    ModuleNameList list;
    ModuleNameListAdd(list, R"(C:\Apps\host.exe)");
    ModuleNameListAdd(list, R"(C:\windows\system32\kernel32.dll)");
    ModuleNameListAdd(list, R"(C:\APPS\HOST.EXE)");
    ModuleNameListAdd(list, nullptr);
    ModuleNameListAdd(list, R"(C:\Apps\fixture.dll)");
    ModuleNameListAdd(list, R"(c:\windows\SYSTEM32\Kernel32.DLL)");
    EXPECT_EQ(Names(list),
              (std::vector<std::string>{R"(C:\Apps\host.exe)", R"(C:\windows\system32\kernel32.dll)",
                                        R"(C:\Apps\fixture.dll)"}));
    // Freeing also clears the head, which is what allows the second call below.
    ModuleNameListFree(list);
    EXPECT_EQ(list.head, nullptr);
    ModuleNameListFree(list);  // an empty list frees nothing
}

// The stored name keeps kPathCapacity - 1 characters, leaving one place in the array for the
// terminator.
TEST(ModuleNameList, CutsAnOverlongNameToTheArray) {
    ASSERT_TRUE(CrashHeapCreate());
    ModuleNameList list;
    const std::string longName(400, 'a');
    ModuleNameListAdd(list, longName.c_str());
    ASSERT_NE(list.head, nullptr);
    EXPECT_EQ(std::string(list.head->name), longName.substr(0, kPathCapacity - 1));
    ModuleNameListFree(list);
}
