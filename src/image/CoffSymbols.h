#pragma once

#include <cstddef>
#include <cstdint>

#include "image/PeImage.h"

namespace zkexhand {

// The COFF symbol table that MinGW's linker leaves in an image file unless it is stripped:
// NumberOfSymbols records of 18 bytes at the file offset PointerToSymbolTable, followed by
// the string table (its size, the four size bytes included, then NUL-terminated names). The
// loader does not map it, so it is read from a view over the file's bytes.

constexpr uint32_t kCoffSymbolSize = 18;

// The function symbol nearest at or below rva in the same code section, from the symbol
// table of the PE file in view: its name (the one leading '_' of the i386 C decoration
// dropped, cut to nameSize - 1 bytes) and rva's distance from it. External symbols of any
// type count, static ones only when typed as functions (so section and file entries do
// not). False when the file has no table, the table or its string table does not lie
// inside the file, or no symbol is found.
bool FindNearestCoffSymbol(const PeImage& file, uint32_t rva, char* name, size_t nameSize,
                           uint32_t* distance);

}  // namespace zkexhand
