#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "base/GuardedRead.h"

namespace zkexhand {

// Calls into the manager library's COM-style objects go by slot: the object's first word
// points at its table of entry points, all stdcall with the object as the first argument.
// Object and table belong to the manager library, so both are read through the guard.

// The entry at index of the object's table; null when the object or the entry cannot be read.
template <typename Fn>
Fn* InterfaceSlot(void* object, size_t index) {
    uintptr_t table = 0;
    if (TryReadMemory(reinterpret_cast<uintptr_t>(object), &table, sizeof(table)) != sizeof(table)) {
        return nullptr;
    }
    uintptr_t entry = 0;
    if (table == 0 || index > (UINTPTR_MAX - table) / sizeof(entry)) return nullptr;
    if (TryReadMemory(table + index * sizeof(entry), &entry, sizeof(entry)) != sizeof(entry)) return nullptr;
    return reinterpret_cast<Fn*>(entry);
}

// Gives up one reference through slot 2; the count it returns is not looked at.
// A null or unreadable object is left alone.
void ReleaseInterface(void* object);

}  // namespace zkexhand
