/*
 * Manages the memory behind version records. Strings enter a record only through Append, which
 * copies them to the crash heap, and leave through Clear, which the destructor and assignment
 * share. Copying a record appends its pairs one by one to an empty one.
 */
#include "image/VersionRecord.h"

#include <cstring>

#include "base/CrashHeap.h"
#include "base/CrashNew.h"

namespace zkexhand {

// Queried in this order; a record keeps the pairs in it, whatever the block's own order.
const char* const VersionStringKeys[kVersionStringKeyCount] = {
    "CompanyName",    "FileDescription", "FileVersion",      "InternalName",
    "LegalCopyright", "LegalTrademarks", "OriginalFilename", "ProductName",
    "ProductVersion", "Comments",        "PrivateBuild",     "SpecialBuild",
};

namespace {
// Returns null without memory; the extra byte carries the terminator.
char* CopyText(const char* text) {
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(CrashHeapAlloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}
}  // namespace

VersionRecord::~VersionRecord() {
    Clear();
}

VersionRecord::VersionRecord(const VersionRecord& other) {
    CopyFrom(other);
}

VersionRecord& VersionRecord::operator=(const VersionRecord& other) {
    // On self-assignment, Clear would free the very strings about to be copied.
    if (this != &other) {
        Clear();
        CopyFrom(other);
    }
    return *this;
}

void VersionRecord::Clear() {
    for (uint32_t i = 0; i < count_; ++i) CrashHeapFree(strings_[i]);
    // The slots keep their old pointers; the zero count is what puts them out of reach.
    count_ = 0;
    fixedInfo_ = {};
    hasFixedInfo_ = 0;
}

// A pair that finds no memory is left out; the record stays whole pairs.
void VersionRecord::CopyFrom(const VersionRecord& other) {
    for (uint32_t i = 0; i + 1 < other.count_; i += 2) Append(other.strings_[i], other.strings_[i + 1]);
    fixedInfo_ = other.fixedInfo_;
    hasFixedInfo_ = other.hasFixedInfo_;
}

bool VersionRecord::Append(const char* key, const char* value) {
    // Room for two is needed: with 24 slots, a count of 22 still takes the last pair.
    if (key == nullptr || value == nullptr || count_ > kMaxStrings - 2) return false;
    char* keyCopy = CopyText(key);
    char* valueCopy = CopyText(value);
    if (keyCopy == nullptr || valueCopy == nullptr) {
        // One of the two copies may have succeeded and must not leak.
        CrashHeapFree(keyCopy);
        CrashHeapFree(valueCopy);
        return false;
    }
    strings_[count_++] = keyCopy;
    strings_[count_++] = valueCopy;
    return true;
}

VersionRecord* NewVersionRecord() {
    return CrashNew<VersionRecord>();
}

VersionRecord* CopyVersionRecord(const VersionRecord& record) {
    // Null speaks for the record object alone: a copy that had to leave out pairs is still
    // returned.
    return CrashNew<VersionRecord>(record);
}

void ReleaseVersionRecord(VersionRecord* record) {
    CrashDelete(record);
}

}  // namespace zkexhand
