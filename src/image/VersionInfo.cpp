/*
 * Turns a raw version block into a VersionRecord. ParseVersionBlock creates the record and a
 * VersionInfo, whose Load fills the private copy and settles the language and code page;
 * QueryString then builds its lookup paths from those two and reads from the same copy. Load has
 * to come first: without a copy QueryString gives null. The copy is freed with the VersionInfo, so
 * the record duplicates each string it is given.
 */
#include "image/VersionInfo.h"

#include <cstring>

#include "base/CrashHeap.h"
#include "base/TextFormat.h"

namespace zkexhand {

namespace {
// wLength has 16 bits, so wLength + 4 is at most 0x10003 and fits this room; a block of 0x400
// bytes with a smaller wLength gets 0x10404 bytes.
constexpr uint32_t kSpareRoom = 0x10000 + 4;  // behind the longer of the block and its wLength
constexpr uint16_t kDefaultCodePage = 1252;
// The longest key, OriginalFilename, needs 16 + 8 + 1 + 16 characters and a terminator, 42 bytes
// in all.
constexpr size_t kSubBlockCapacity = 96;  // "\StringFileInfo\" + 8 digits + "\" + the longest key
}  // namespace

VersionInfo::~VersionInfo() {
    CrashHeapFree(buffer_);
}

uint32_t VersionInfo::BufferSizeFor(uint32_t size, uint16_t wLength) {
    const uint32_t longer = size > wLength ? size : wLength;
    // Compared before adding, so the sum cannot wrap; the 0 makes Load give up without allocating.
    return longer > UINT32_MAX - kSpareRoom ? 0 : longer + kSpareRoom;
}

bool VersionInfo::Load(const void* block, uint32_t size) {
    // 1-3: the private copy, zero-filled behind the block.
    codePage_ = kDefaultCodePage;
    fixedInfo_ = {};
    if (block == nullptr || size == 0) return false;
    if (buffer_ == nullptr) {
        uint16_t wLength = 0;
        // A one-byte block is too short for the field; wLength then stays 0 and nothing is read
        // past the block.
        if (size >= sizeof(wLength)) std::memcpy(&wLength, block, sizeof(wLength));
        bufferSize_ = BufferSizeFor(size, wLength);
        buffer_ = bufferSize_ != 0 ? static_cast<unsigned char*>(CrashHeapAlloc(bufferSize_)) : nullptr;
        if (buffer_ == nullptr) return false;
        std::memcpy(buffer_, block, size);
    }
    // 4: the root value.
    const void* value = nullptr;
    uint32_t length = 0;
    if (!QueryValue("\\", &value, &length) || !InBuffer(value, sizeof(fixedInfo_))) return false;
    std::memcpy(&fixedInfo_, value, sizeof(fixedInfo_));
    // 5: the first translation only; a shorter value keeps language 0, code page 1252.
    uint32_t translation = 0;
    if (QueryValue("\\VarFileInfo\\Translation", &value, &length) && length >= sizeof(translation) &&
        InBuffer(value, sizeof(translation))) {
        std::memcpy(&translation, value, sizeof(translation));
        language_ = static_cast<uint16_t>(translation & 0xFFFF);
        codePage_ = static_cast<uint16_t>(translation >> 16);
    }
    return fixedInfo_.dwSignature == kFixedFileInfoSignature;
}

const char* VersionInfo::QueryString(const char* key) const {
    if (buffer_ == nullptr) return nullptr;
    char subBlock[kSubBlockCapacity];
    FormatText(subBlock, sizeof(subBlock), "\\StringFileInfo\\%04x%04x\\%s", language_, codePage_,
               key != nullptr ? key : "");
    const void* value = nullptr;
    uint32_t length = 0;
    if (!QueryValue(subBlock, &value, &length) || !InBuffer(value, 0)) return nullptr;
    // The text must end inside the copy; the zero-filled room behind the block sees to that
    // for any value the library hands back, and this makes sure.
    const uint32_t at = static_cast<uint32_t>(static_cast<const unsigned char*>(value) - buffer_);
    return std::memchr(buffer_ + at, '\0', bufferSize_ - at) != nullptr ? static_cast<const char*>(value)
                                                                        : nullptr;
}

bool VersionInfo::InBuffer(const void* at, uint32_t length) const {
    const unsigned char* p = static_cast<const unsigned char*>(at);
    if (buffer_ == nullptr || p < buffer_ || static_cast<uint32_t>(p - buffer_) > bufferSize_) return false;
    // Comparing with the bytes that remain, not adding length to the offset, keeps a huge length
    // from wrapping.
    return length <= bufferSize_ - static_cast<uint32_t>(p - buffer_);
}

VersionRecord* ParseVersionBlock(const void* block, uint32_t size) {
    VersionRecord* record = NewVersionRecord();
    if (record == nullptr) return nullptr;
    VersionInfo info;
    if (!info.Load(block, size)) return record;
    record->SetFixedInfo(info.FixedInfo());
    for (const char* key : VersionStringKeys) {
        const char* value = info.QueryString(key);
        if (value != nullptr) record->Append(key, value);
    }
    return record;
}

}  // namespace zkexhand
