/*
 * Keeps a singly linked list of distinct module names, built by appending and released as a whole.
 * Adding walks the entire list, which both finds duplicates and reaches the end.
 */
#include "report/ModuleNameList.h"

#include "base/CrashHeap.h"
#include "base/PathCompare.h"

namespace zkexhand {

namespace {

ModuleNameNode* NewNode(const char* name) {
    // No constructor runs; the zero fill also makes next null, so the node can end the list.
    auto* node = static_cast<ModuleNameNode*>(CrashHeapAlloc(sizeof(ModuleNameNode)));
    if (node == nullptr) return nullptr;
    // The block comes zero-filled, so the copy is always terminated.
    for (size_t i = 0; i + 1 < kPathCapacity && name[i] != '\0'; ++i) node->name[i] = name[i];
    return node;
}

}  // namespace

void ModuleNameListAdd(ModuleNameList& list, const char* name) {
    if (name == nullptr) return;
    // Points at the link to fill, so an empty list needs no case of its own.
    ModuleNameNode** tail = &list.head;
    for (ModuleNameNode* node = list.head; node != nullptr; node = node->next) {
        if (ComparePathNoCase(node->name, name) == 0) return;
        tail = &node->next;
    }
    *tail = NewNode(name);
}

void ModuleNameListFree(ModuleNameList& list) {
    ModuleNameNode* node = list.head;
    while (node != nullptr) {
        // The link must be read before its node is freed.
        ModuleNameNode* next = node->next;
        CrashHeapFree(node);
        node = next;
    }
    // Makes a second call harmless, such as the destructor's after an explicit free.
    list.head = nullptr;
}

}  // namespace zkexhand
