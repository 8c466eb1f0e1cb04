#pragma once

#include <cstdint>
#include <string>

#include "image/CodeViewRecord.h"
#include "image/PeImage.h"

namespace zkexhand {

// The ids a symbol store files a build under: for a PE file its code id ("%08X%x" of
// TimeDateStamp and SizeOfImage), for its debug information the debug id (the CodeView
// record's GUID and age, as image/CodeViewRecord formats them and the report writes them) and
// the PDB it names.

std::string CodeIdOf(const PeImage& image);

struct CodeViewIds {
    std::string debugId;
    std::string pdbName;  // as the record gives it (often a full path; cut at 259 bytes); may be empty
};
// False when the image has no RSDS record that fits in the file.
bool ReadCodeViewIds(const PeImage& image, CodeViewIds* ids);

// The debug id of the PDB file at path (GUID and age of its info stream, MSF 7.00); false
// when it is not one.
bool PdbFileDebugId(const std::string& path, std::string* debugId);

// True when the image has DWARF: a section named .debug_info (long section names through
// the COFF string table).
bool HasDwarfSections(const PeImage& image);

// Ids compare without regard to letter case (stores and tools differ in it).
bool SameId(const std::string& a, const std::string& b);

}  // namespace zkexhand
