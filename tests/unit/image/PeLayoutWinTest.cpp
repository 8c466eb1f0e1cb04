// The portable layouts against the platform's own header: every size and every offset the
// readers use.
#include <windows.h>

#include <cstddef>

#include "image/PeLayout.h"

using namespace zkexhand;

// Works at compile time, so a mismatch stops the build and no test has to run. The field must have
// the same name in both structures; the message is built from the names, for example
// "IMAGE_FILE_HEADER.NumberOfSections".
#define ZKE_SAME_FIELD(ours, theirs, field) \
    static_assert(offsetof(ours, field) == offsetof(theirs, field), #theirs "." #field)

// Equal sizes catch a missing field or different padding, and the offsets below catch fields that
// changed places. This header is nested in the NT headers, so an error here would also move the
// optional header.
static_assert(sizeof(PeFileHeader) == sizeof(IMAGE_FILE_HEADER), "IMAGE_FILE_HEADER");
ZKE_SAME_FIELD(PeFileHeader, IMAGE_FILE_HEADER, NumberOfSections);
ZKE_SAME_FIELD(PeFileHeader, IMAGE_FILE_HEADER, SizeOfOptionalHeader);
// The names ending in 32 are used because the plain IMAGE_OPTIONAL_HEADER means the 64-bit layout
// in a 64-bit build.
static_assert(sizeof(PeOptionalHeader32) == sizeof(IMAGE_OPTIONAL_HEADER32), "IMAGE_OPTIONAL_HEADER32");
ZKE_SAME_FIELD(PeOptionalHeader32, IMAGE_OPTIONAL_HEADER32, SizeOfImage);
ZKE_SAME_FIELD(PeOptionalHeader32, IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes);
ZKE_SAME_FIELD(PeOptionalHeader32, IMAGE_OPTIONAL_HEADER32, DataDirectory);
// Signature 4, file header 20 and optional header 224 bytes make 248, with the optional header at
// 24.
static_assert(sizeof(PeNtHeaders32) == sizeof(IMAGE_NT_HEADERS32), "IMAGE_NT_HEADERS32");
ZKE_SAME_FIELD(PeNtHeaders32, IMAGE_NT_HEADERS32, FileHeader);
ZKE_SAME_FIELD(PeNtHeaders32, IMAGE_NT_HEADERS32, OptionalHeader);
// The section table is an array of these, so a wrong size would shift every header after the
// first.
static_assert(sizeof(PeSectionHeader) == sizeof(IMAGE_SECTION_HEADER), "IMAGE_SECTION_HEADER");
ZKE_SAME_FIELD(PeSectionHeader, IMAGE_SECTION_HEADER, VirtualAddress);
ZKE_SAME_FIELD(PeSectionHeader, IMAGE_SECTION_HEADER, SizeOfRawData);
ZKE_SAME_FIELD(PeSectionHeader, IMAGE_SECTION_HEADER, PointerToRawData);
// Windows keeps this field inside the union Misc, so the names differ and the macro cannot be
// used.
static_assert(offsetof(PeSectionHeader, VirtualSize) == offsetof(IMAGE_SECTION_HEADER, Misc.VirtualSize),
              "IMAGE_SECTION_HEADER.Misc.VirtualSize");
static_assert(sizeof(PeExportDirectory) == sizeof(IMAGE_EXPORT_DIRECTORY), "IMAGE_EXPORT_DIRECTORY");
ZKE_SAME_FIELD(PeExportDirectory, IMAGE_EXPORT_DIRECTORY, NumberOfFunctions);
ZKE_SAME_FIELD(PeExportDirectory, IMAGE_EXPORT_DIRECTORY, NumberOfNames);
ZKE_SAME_FIELD(PeExportDirectory, IMAGE_EXPORT_DIRECTORY, AddressOfFunctions);
ZKE_SAME_FIELD(PeExportDirectory, IMAGE_EXPORT_DIRECTORY, AddressOfNames);
ZKE_SAME_FIELD(PeExportDirectory, IMAGE_EXPORT_DIRECTORY, AddressOfNameOrdinals);
static_assert(sizeof(PeResourceDirectory) == sizeof(IMAGE_RESOURCE_DIRECTORY), "IMAGE_RESOURCE_DIRECTORY");
ZKE_SAME_FIELD(PeResourceDirectory, IMAGE_RESOURCE_DIRECTORY, NumberOfNamedEntries);
ZKE_SAME_FIELD(PeResourceDirectory, IMAGE_RESOURCE_DIRECTORY, NumberOfIdEntries);
// Entries follow their directory header back to back, so this size is the step from one entry to
// the next.
static_assert(sizeof(PeResourceDirectoryEntry) == sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY),
              "IMAGE_RESOURCE_DIRECTORY_ENTRY");
static_assert(sizeof(PeResourceDataEntry) == sizeof(IMAGE_RESOURCE_DATA_ENTRY), "IMAGE_RESOURCE_DATA_ENTRY");
ZKE_SAME_FIELD(PeResourceDataEntry, IMAGE_RESOURCE_DATA_ENTRY, OffsetToData);
ZKE_SAME_FIELD(PeResourceDataEntry, IMAGE_RESOURCE_DATA_ENTRY, Size);
// This structure is read from the bytes of a version resource, so its layout must match to the
// byte.
static_assert(sizeof(PeFixedFileInfo) == sizeof(VS_FIXEDFILEINFO), "VS_FIXEDFILEINFO");
ZKE_SAME_FIELD(PeFixedFileInfo, VS_FIXEDFILEINFO, dwFileVersionMS);
ZKE_SAME_FIELD(PeFixedFileInfo, VS_FIXEDFILEINFO, dwFileFlags);
ZKE_SAME_FIELD(PeFixedFileInfo, VS_FIXEDFILEINFO, dwFileDateLS);

// The constants are compared by value as well, since correct layouts would not help if the
// signatures differed.
static_assert(kImageDosSignature == IMAGE_DOS_SIGNATURE && kImageNtSignature == IMAGE_NT_SIGNATURE,
              "signatures");
static_assert(sizeof(PeDebugDirectory) == sizeof(IMAGE_DEBUG_DIRECTORY), "IMAGE_DEBUG_DIRECTORY");
ZKE_SAME_FIELD(PeDebugDirectory, IMAGE_DEBUG_DIRECTORY, Type);
ZKE_SAME_FIELD(PeDebugDirectory, IMAGE_DEBUG_DIRECTORY, SizeOfData);
ZKE_SAME_FIELD(PeDebugDirectory, IMAGE_DEBUG_DIRECTORY, AddressOfRawData);
static_assert(kImageDirectoryEntryDebug == IMAGE_DIRECTORY_ENTRY_DEBUG, "debug directory");
static_assert(kImageDebugTypeCodeView == IMAGE_DEBUG_TYPE_CODEVIEW, "CodeView");
// The image tests write e_lfanew at 0x3C and e_lfarlc at 0x18 by number, and these two lines tie
// the readers' constants to the Windows structure.
static_assert(kDosNewHeaderOffset == offsetof(IMAGE_DOS_HEADER, e_lfanew), "e_lfanew");
static_assert(kDosRelocationTableOffset == offsetof(IMAGE_DOS_HEADER, e_lfarlc), "e_lfarlc");
static_assert(kImageNumberOfDirectoryEntries == IMAGE_NUMBEROF_DIRECTORY_ENTRIES, "data directories");
static_assert(kImageDirectoryEntryExport == IMAGE_DIRECTORY_ENTRY_EXPORT, "export directory");
static_assert(kImageDirectoryEntryResource == IMAGE_DIRECTORY_ENTRY_RESOURCE, "resource directory");
// This is the high bit of an entry's second field; the remaining 31 bits are an offset from the
// root directory.
static_assert(kImageResourceDataIsDirectory == IMAGE_RESOURCE_DATA_IS_DIRECTORY, "subdirectory bit");
// RT_VERSION is an integer cast to a pointer, which a constant expression cannot compare, so the
// number is written out.
static_assert(kResourceTypeVersion == 16, "RT_VERSION is MAKEINTRESOURCE(16)");
static_assert(kFixedFileInfoSignature == VS_FFI_SIGNATURE, "VS_FFI_SIGNATURE");

#undef ZKE_SAME_FIELD
