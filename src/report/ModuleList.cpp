/*
 * Formats the lines of one image from values the caller has already gathered; it reads no module
 * memory itself. The two pointer arguments steer the output: null headers reduce the block to a
 * single line, and a null version leaves out the version line.
 */
#include "report/ModuleList.h"

#include "base/TextFormat.h"

namespace zkexhand {

void WriteModuleLines(LineWriter& writer, uint32_t base, const char* path, const ModuleHeaders* headers,
                      const PeFixedFileInfo* version) {
    if (headers == nullptr) {
        writer.Print("%08X  ?  %s\r\n", base, path);
        return;
    }
    // Eight digits for the time stamp, up to eight for the size, and the terminator.
    char codeId[17];
    // The size is not padded: stamp 5F3A1B2C and size 0x1F000 give 5F3A1B2C1F000.
    FormatText(codeId, sizeof(codeId), "%08X%x", headers->timeDateStamp, headers->sizeOfImage);
    char debugId[kDebugIdCapacity] = "-";
    // The record is used for just these two statuses; otherwise the debug id stays "-".
    const bool keyed = headers->hasCodeView && (headers->codeView == CodeViewStatus::Ok ||
                                                headers->codeView == CodeViewStatus::Unterminated);
    if (keyed) FormatDebugId(headers->record, debugId);
    writer.Print("%08X  %08X  %-16s  %-40s  %s\r\n", base, headers->sizeOfImage, codeId, debugId, path);
    if (keyed && headers->record.pdb[0] != '\0') writer.Print("    PDB %s\r\n", headers->record.pdb);
    if (version != nullptr) {
        // Each half holds two 16-bit parts: an MS value of 0x00060001 prints as 6.1.
        writer.Print("    Version %u.%u.%u.%u\r\n", version->dwFileVersionMS >> 16,
                     version->dwFileVersionMS & 0xFFFF, version->dwFileVersionLS >> 16,
                     version->dwFileVersionLS & 0xFFFF);
    }
    // Having no CodeView record is not odd, so it gets no note.
    if (!headers->hasCodeView) return;
    switch (headers->codeView) {
        case CodeViewStatus::TooShort:
            writer.Print("    (CodeView record too short: %u bytes)\r\n", headers->codeViewBytes);
            break;
        case CodeViewStatus::NotRsds:
            writer.Write("    (CodeView record without a GUID)\r\n");
            break;
        case CodeViewStatus::Unterminated:
            writer.Write("    (PDB name not terminated)\r\n");
            break;
        case CodeViewStatus::Ok:
            break;
    }
}

}  // namespace zkexhand
