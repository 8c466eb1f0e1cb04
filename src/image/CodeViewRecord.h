#pragma once

#include <cstddef>
#include <cstdint>

namespace zkexhand {

// The CodeView record a linker writes for an image's debug information ("RSDS", a GUID, an age
// and the PDB name), which symbol stores key the debug information by.

// How a record read.
enum class CodeViewStatus {
    Ok,            // signature, GUID and age, and a terminated PDB name (possibly empty)
    TooShort,      // fewer bytes than the signature, GUID and age take
    NotRsds,       // another signature (an older CodeView form): no GUID to key by
    Unterminated,  // GUID and age read, but the name runs to the end of the record
};

constexpr uint32_t kCodeViewHeaderSize = 24;  // "RSDS", GUID, age
constexpr size_t kPdbNameCapacity = 260;
// "%08X%04X%04X" and eight "%02X" of the GUID, then the age in "%X": 32 + 8 characters.
constexpr size_t kDebugIdCapacity = 41;

struct CodeViewInfo {
    uint8_t guid[16];  // as stored: Data1, Data2 and Data3 little-endian, then Data4
    uint32_t age;
    char pdb[kPdbNameCapacity];  // cut to fit; empty when the record names none
};

// Reads the record in bytes[0, size). Fills info as far as the status says it read.
CodeViewStatus ParseCodeViewRecord(const uint8_t* bytes, size_t size, CodeViewInfo* info);

// The debug id of a record: the GUID as 32 upper-case hex digits (its three first fields as
// numbers, then the eight bytes in order) and the age in hex.
void FormatDebugId(const CodeViewInfo& info, char (&text)[kDebugIdCapacity]);

}  // namespace zkexhand
