#pragma once

#include <cstddef>
#include <cstdint>

namespace zkexhand {

// The PE structures the portable readers need, laid out as the platform lays them out and
// with the platform's field names, so that code reading them reads like code written
// against <winnt.h>. The Windows build checks every size and offset against the real
// header. All of them are read by copying bytes out of a view (the bytes of a damaged file
// need not be aligned), never by casting a pointer into the view.

constexpr uint16_t kImageDosSignature = 0x5A4D;       // "MZ"
constexpr uint32_t kImageNtSignature = 0x00004550;    // "PE\0\0"
constexpr uint32_t kDosRelocationTableOffset = 0x18;  // e_lfarlc
constexpr uint32_t kDosNewHeaderOffset = 0x3C;        // e_lfanew
constexpr uint32_t kDosHeaderSize = 0x40;
constexpr uint32_t kImageNumberOfDirectoryEntries = 16;
constexpr uint32_t kImageDirectoryEntryExport = 0;
constexpr uint32_t kImageDirectoryEntryResource = 2;
constexpr uint32_t kImageDirectoryEntryDebug = 6;
constexpr uint32_t kImageDebugTypeCodeView = 2;  // IMAGE_DEBUG_TYPE_CODEVIEW
constexpr uint32_t kImageResourceDataIsDirectory = 0x80000000;
constexpr uint16_t kResourceTypeVersion = 16;  // RT_VERSION
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;

struct PeFileHeader {  // IMAGE_FILE_HEADER
    uint16_t Machine;
    uint16_t NumberOfSections;
    uint32_t TimeDateStamp;
    uint32_t PointerToSymbolTable;
    uint32_t NumberOfSymbols;
    uint16_t SizeOfOptionalHeader;
    uint16_t Characteristics;
};

struct PeDataDirectory {  // IMAGE_DATA_DIRECTORY
    uint32_t VirtualAddress;
    uint32_t Size;
};

struct PeOptionalHeader32 {  // IMAGE_OPTIONAL_HEADER32
    uint16_t Magic;
    uint8_t MajorLinkerVersion;
    uint8_t MinorLinkerVersion;
    uint32_t SizeOfCode;
    uint32_t SizeOfInitializedData;
    uint32_t SizeOfUninitializedData;
    uint32_t AddressOfEntryPoint;
    uint32_t BaseOfCode;
    uint32_t BaseOfData;
    uint32_t ImageBase;
    uint32_t SectionAlignment;
    uint32_t FileAlignment;
    uint16_t MajorOperatingSystemVersion;
    uint16_t MinorOperatingSystemVersion;
    uint16_t MajorImageVersion;
    uint16_t MinorImageVersion;
    uint16_t MajorSubsystemVersion;
    uint16_t MinorSubsystemVersion;
    uint32_t Win32VersionValue;
    uint32_t SizeOfImage;
    uint32_t SizeOfHeaders;
    uint32_t CheckSum;
    uint16_t Subsystem;
    uint16_t DllCharacteristics;
    uint32_t SizeOfStackReserve;
    uint32_t SizeOfStackCommit;
    uint32_t SizeOfHeapReserve;
    uint32_t SizeOfHeapCommit;
    uint32_t LoaderFlags;
    uint32_t NumberOfRvaAndSizes;
    PeDataDirectory DataDirectory[kImageNumberOfDirectoryEntries];
};

// The signature, the file header and the 32-bit optional header (IMAGE_NT_HEADERS32).
struct PeNtHeaders32 {
    uint32_t Signature;
    PeFileHeader FileHeader;
    PeOptionalHeader32 OptionalHeader;
};

// Places after the signature. The section table follows the optional header after
// FileHeader.SizeOfOptionalHeader bytes, whatever the optional header's own size.
constexpr uint32_t kFileHeaderOffset = offsetof(PeNtHeaders32, FileHeader);
constexpr uint32_t kOptionalHeaderOffset = offsetof(PeNtHeaders32, OptionalHeader);

struct PeSectionHeader {  // IMAGE_SECTION_HEADER
    uint8_t Name[8];
    uint32_t VirtualSize;  // Misc.VirtualSize
    uint32_t VirtualAddress;
    uint32_t SizeOfRawData;
    uint32_t PointerToRawData;
    uint32_t PointerToRelocations;
    uint32_t PointerToLinenumbers;
    uint16_t NumberOfRelocations;
    uint16_t NumberOfLinenumbers;
    uint32_t Characteristics;
};

struct PeExportDirectory {  // IMAGE_EXPORT_DIRECTORY
    uint32_t Characteristics;
    uint32_t TimeDateStamp;
    uint16_t MajorVersion;
    uint16_t MinorVersion;
    uint32_t Name;
    uint32_t Base;
    uint32_t NumberOfFunctions;
    uint32_t NumberOfNames;
    uint32_t AddressOfFunctions;
    uint32_t AddressOfNames;
    uint32_t AddressOfNameOrdinals;
};

struct PeDebugDirectory {  // IMAGE_DEBUG_DIRECTORY
    uint32_t Characteristics;
    uint32_t TimeDateStamp;
    uint16_t MajorVersion;
    uint16_t MinorVersion;
    uint32_t Type;
    uint32_t SizeOfData;
    uint32_t AddressOfRawData;
    uint32_t PointerToRawData;
};

struct PeResourceDirectory {  // IMAGE_RESOURCE_DIRECTORY
    uint32_t Characteristics;
    uint32_t TimeDateStamp;
    uint16_t MajorVersion;
    uint16_t MinorVersion;
    uint16_t NumberOfNamedEntries;
    uint16_t NumberOfIdEntries;
};

struct PeResourceDirectoryEntry {  // IMAGE_RESOURCE_DIRECTORY_ENTRY
    uint32_t Name;
    uint32_t OffsetToData;
};

struct PeResourceDataEntry {  // IMAGE_RESOURCE_DATA_ENTRY
    uint32_t OffsetToData;
    uint32_t Size;
    uint32_t CodePage;
    uint32_t Reserved;
};

struct PeFixedFileInfo {  // VS_FIXEDFILEINFO
    uint32_t dwSignature;
    uint32_t dwStrucVersion;
    uint32_t dwFileVersionMS;
    uint32_t dwFileVersionLS;
    uint32_t dwProductVersionMS;
    uint32_t dwProductVersionLS;
    uint32_t dwFileFlagsMask;
    uint32_t dwFileFlags;
    uint32_t dwFileOS;
    uint32_t dwFileType;
    uint32_t dwFileSubtype;
    uint32_t dwFileDateMS;
    uint32_t dwFileDateLS;
};

static_assert(sizeof(PeFileHeader) == 20, "IMAGE_FILE_HEADER");
static_assert(sizeof(PeOptionalHeader32) == 224, "IMAGE_OPTIONAL_HEADER32");
static_assert(sizeof(PeNtHeaders32) == 248, "IMAGE_NT_HEADERS32");
static_assert(sizeof(PeSectionHeader) == 40, "IMAGE_SECTION_HEADER");
static_assert(sizeof(PeExportDirectory) == 40, "IMAGE_EXPORT_DIRECTORY");
static_assert(sizeof(PeDebugDirectory) == 28, "IMAGE_DEBUG_DIRECTORY");
static_assert(sizeof(PeResourceDirectory) == 16, "IMAGE_RESOURCE_DIRECTORY");
static_assert(sizeof(PeResourceDirectoryEntry) == 8, "IMAGE_RESOURCE_DIRECTORY_ENTRY");
static_assert(sizeof(PeResourceDataEntry) == 16, "IMAGE_RESOURCE_DATA_ENTRY");
static_assert(sizeof(PeFixedFileInfo) == 52, "VS_FIXEDFILEINFO");

}  // namespace zkexhand
