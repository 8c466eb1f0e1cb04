#pragma once

#include <cstddef>

#include "base/PathCapacity.h"

namespace zkexhand {

// The module file names met on the call stack, each once (letter case aside), in the order
// they were first met. Nodes live on the crash-time heap; the list frees them when it ends.

struct ModuleNameNode {
    ModuleNameNode* next;
    char name[kPathCapacity];
};

struct ModuleNameList;
// Frees every node; the list is empty afterwards.
void ModuleNameListFree(ModuleNameList& list);

struct ModuleNameList {
    ModuleNameNode* head = nullptr;

    ModuleNameList() = default;
    ~ModuleNameList() { ModuleNameListFree(*this); }
    ModuleNameList(const ModuleNameList&) = delete;
    ModuleNameList& operator=(const ModuleNameList&) = delete;
};

// Appends a copy of name (cut to 259 characters) unless the list holds one equal to it
// under ComparePathNoCase. A null name, or no memory for the node, leaves the list as it was.
void ModuleNameListAdd(ModuleNameList& list, const char* name);

}  // namespace zkexhand
