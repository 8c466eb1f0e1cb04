#pragma once

#include <cstdint>

#include "image/PeLayout.h"
#include "image/VersionRecord.h"

namespace zkexhand {

// The parser of one version block (VS_VERSIONINFO). The block is never interpreted by hand:
// every value is read with VERSION.dll's VerQueryValueA from a private, zero-filled copy.
// Loaded once.
class VersionInfo {
  public:
    VersionInfo() = default;
    virtual ~VersionInfo();
    VersionInfo(const VersionInfo&) = delete;
    VersionInfo& operator=(const VersionInfo&) = delete;

    // Copies size bytes of block and reads its root value and first translation. True when
    // the root value carries the signature 0xFEEF04BD. Without a translation the string
    // table queried is language 0, code page 1252.
    bool Load(const void* block, uint32_t size);
    // The value of key in the string table of Language and CodePage, or null.
    const char* QueryString(const char* key) const;

    const PeFixedFileInfo& FixedInfo() const { return fixedInfo_; }
    uint16_t Language() const { return language_; }
    uint16_t CodePage() const { return codePage_; }

    // Bytes of the private copy for a block of size bytes whose own length field says
    // wLength: VerQueryValueA writes the narrow form of a string value into the space behind
    // the block, from wLength + 4 on for up to wLength bytes, so 2 x max(size, wLength) + 4
    // bytes must be there; this gives max(size, wLength) + 0x10000 + 4. 0 when that does not
    // fit in 32 bits.
    static uint32_t BufferSizeFor(uint32_t size, uint16_t wLength);

  private:
    // VerQueryValueA on the copy; false where there is no version library.
    bool QueryValue(const char* subBlock, const void** value, uint32_t* length) const;
    // True when length bytes at at lie inside the copy.
    bool InBuffer(const void* at, uint32_t length) const;

    PeFixedFileInfo fixedInfo_ = {};
    unsigned char* buffer_ = nullptr;
    uint32_t bufferSize_ = 0;
    uint16_t language_ = 0;
    uint16_t codePage_ = 0;
};

// A new record for the block: the fixed information and the values of VersionStringKeys
// that the block has, in key order. An unusable block (null, empty, no root value, a root
// value without the signature) gives an empty record. Null only when no memory for the
// record can be had. The caller releases it with ReleaseVersionRecord.
VersionRecord* ParseVersionBlock(const void* block, uint32_t size);

}  // namespace zkexhand
