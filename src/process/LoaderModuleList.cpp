/*
 * Walks a linked list of module entries in a process's memory, from the environment block to the
 * entry with the wanted base, and copies out its size, stamp and path. An unreadable link or base
 * ends the search with false, while an unreadable name costs just the name.
 */
#include "process/LoaderModuleList.h"

namespace zkexhand {

namespace {

// UNICODE_STRING: Length (bytes), MaximumLength, Buffer.
bool ReadName(const ProcessMemory& memory, uint32_t field, uint16_t (&path)[kWidePathCapacity],
              size_t* length) {
    uint16_t counts[2];
    uint32_t buffer = 0;
    if (memory.Read(field, counts, sizeof(counts)) != sizeof(counts) || !ReadAt(memory, field + 4, &buffer))
        return false;
    const size_t units = counts[0] / 2;
    // The longest name taken is 259 units, which leaves the last place in path for the terminator.
    if (units == 0 || units >= kWidePathCapacity) return false;
    if (memory.Read(buffer, path, units * 2) != units * 2) return false;
    path[units] = 0;
    *length = units;
    return true;
}

}  // namespace

bool FindLoaderModule(const ProcessMemory& memory, uint32_t peb, uint32_t moduleBase, LoaderModule* module) {
    uint32_t ldr = 0;
    if (!ReadAt(memory, peb + kPebLdrField, &ldr)) return false;
    const uint32_t head = ldr + kLdrInLoadOrderModuleListField;
    uint32_t link = 0;
    if (!ReadAt(memory, head, &link)) return false;
    // The links are the entries' first field, so a link is its entry's address.
    for (uint32_t step = 0; step < kMaxLoaderEntries && link != head; ++step) {
        uint32_t base = 0;
        if (!ReadAt(memory, link + kLdrEntryDllBaseField, &base)) return false;
        if (base == moduleBase) {
            if (!ReadAt(memory, link + kLdrEntrySizeOfImageField, &module->sizeOfImage) ||
                !ReadAt(memory, link + kLdrEntryTimeDateStampField, &module->timeDateStamp))
                return false;
            // A failed read may leave part of a name in path, so pathLength alone tells whether it
            // can be used.
            if (!ReadName(memory, link + kLdrEntryFullDllNameField, module->path, &module->pathLength))
                module->pathLength = 0;
            return true;
        }
        if (!ReadAt(memory, link, &link)) return false;
    }
    return false;
}

}  // namespace zkexhand
