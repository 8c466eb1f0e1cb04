#pragma once

#include <cstddef>
#include <cstdint>

#include "process/ProcessMemory.h"

namespace zkexhand {

// The loader's own record of the modules of a process: the list in load order that the
// process environment block leads to, one entry per module with its base and full file name.
// Read here only through ProcessMemory and with a bound on the steps, without the loader's
// lock (another thread may hold it, or the crash may have broken the list): a list that
// loops, ends in unreadable memory or is changed under the walk gives no name, never a
// fault or a hang.

// Room for a module's full file name in UTF-16 units, the terminator included.
constexpr size_t kWidePathCapacity = 260;

// No process has more modules than this; the walk gives up after as many entries.
constexpr uint32_t kMaxLoaderEntries = 8192;

// The 32-bit layouts the walk reads (the Windows build checks them against <winternl.h>).
constexpr uint32_t kPebLdrField = 0x0C;                    // PEB.Ldr
constexpr uint32_t kLdrInLoadOrderModuleListField = 0x0C;  // PEB_LDR_DATA.InLoadOrderModuleList
constexpr uint32_t kLdrEntryDllBaseField = 0x18;           // LDR_DATA_TABLE_ENTRY.DllBase
constexpr uint32_t kLdrEntrySizeOfImageField = 0x20;       // LDR_DATA_TABLE_ENTRY.SizeOfImage
constexpr uint32_t kLdrEntryFullDllNameField = 0x24;       // LDR_DATA_TABLE_ENTRY.FullDllName
constexpr uint32_t kLdrEntryTimeDateStampField = 0x44;     // LDR_DATA_TABLE_ENTRY.TimeDateStamp

// What the loader's entry of one module holds besides its base: the image's size and time
// stamp, copied from its header when it was loaded (and so still known when the header in
// memory is gone), and its full file name (pathLength 0 when that cannot be read or does not
// fit).
struct LoaderModule {
    uint32_t sizeOfImage;
    uint32_t timeDateStamp;
    uint16_t path[kWidePathCapacity];
    size_t pathLength;
};

// Finds the entry whose DllBase is moduleBase in the loader's list of the process whose
// environment block is at peb (at most kMaxLoaderEntries entries), and copies what it holds
// into module. False when no entry is found or its size and stamp cannot be read.
bool FindLoaderModule(const ProcessMemory& memory, uint32_t peb, uint32_t moduleBase, LoaderModule* module);

}  // namespace zkexhand
