#pragma once

#include <cstddef>
#include <cstdint>

#include "image/PeImage.h"

namespace zkexhand {

// Where a code address lies in its module, independent of the base the module was loaded at:
// the 1-based section number in the module's section table and the offset in that section.
struct SectionOffset {
    uint32_t section;
    uint32_t offset;
};

// Searches the section table of the image at moduleBase, read in place through the guarded
// read, for the first section whose range [VirtualAddress, VirtualAddress + max(VirtualSize,
// SizeOfRawData)] (both ends included) holds address - moduleBase. False when none does or
// the headers cannot be read.
bool FindSectionOffset(uintptr_t moduleBase, uintptr_t address, SectionOffset* result);

// The same search over the section table of a module's file in view, for an address rva
// bytes from the module's base: for a module whose header in memory is gone.
bool FindFileSectionOffset(const PeImage& file, uint32_t rva, SectionOffset* result);

// The logical address of a code address in a loaded module: the module's full file name in
// moduleName (size bytes), and its section and offset. False when the address lies in no
// module image or outside every section (the name buffer may have been written all the same).
// A module whose header in memory is not whole is looked up in its file's header instead,
// once the file is known to be the loaded image.
bool FindLogicalAddress(uintptr_t address, char* moduleName, size_t size, SectionOffset* result);

// The full file name of the module loaded at moduleBase, cut to size - 1 bytes; its length,
// 0 when there is none.
size_t ModuleFileNameAt(uintptr_t moduleBase, char* name, size_t size);

}  // namespace zkexhand
