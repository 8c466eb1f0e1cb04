/*
 * Reads an RSDS record from a byte buffer into its GUID, age and PDB name, and formats the first
 * two as a debug id.
 */
#include "image/CodeViewRecord.h"

#include <cstring>

#include "base/LittleEndian.h"
#include "base/TextFormat.h"

namespace zkexhand {

namespace {

constexpr uint8_t kRsds[4] = {'R', 'S', 'D', 'S'};

}  // namespace

CodeViewStatus ParseCodeViewRecord(const uint8_t* bytes, size_t size, CodeViewInfo* info) {
    // Cleared first, so a record refused below leaves zeros and an empty name.
    std::memset(info, 0, sizeof(*info));
    if (bytes == nullptr || size < kCodeViewHeaderSize) return CodeViewStatus::TooShort;
    if (std::memcmp(bytes, kRsds, sizeof(kRsds)) != 0) return CodeViewStatus::NotRsds;
    std::memcpy(info->guid, bytes + 4, sizeof(info->guid));
    info->age = Load32(bytes + 20);
    // The name runs to its terminator, which must lie inside the record.
    const uint8_t* name = bytes + kCodeViewHeaderSize;
    const size_t room = size - kCodeViewHeaderSize;
    size_t length = 0;
    while (length < room && name[length] != 0) ++length;
    // A 300-byte name keeps 259 bytes, leaving room for the terminator; the status does not show
    // the cut.
    const size_t kept = length < kPdbNameCapacity - 1 ? length : kPdbNameCapacity - 1;
    std::memcpy(info->pdb, name, kept);
    info->pdb[kept] = '\0';
    // Also Unterminated for a record of exactly 24 bytes, where room is 0.
    return length == room ? CodeViewStatus::Unterminated : CodeViewStatus::Ok;
}

void FormatDebugId(const CodeViewInfo& info, char (&text)[kDebugIdCapacity]) {
    const uint8_t* g = info.guid;
    // The age is not padded: age 1 gives 33 characters.
    FormatText(text, sizeof(text), "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%X", Load32(g), Load16(g + 4),
               Load16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15], info.age);
}

}  // namespace zkexhand
