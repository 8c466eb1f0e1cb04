#pragma once

#include <cstdint>

#include "image/PeLayout.h"

namespace zkexhand {

// The version strings queried from a module's version block, in the order they are kept.
constexpr uint32_t kVersionStringKeyCount = 12;
extern const char* const VersionStringKeys[kVersionStringKeyCount];

// One module's version data: key and value strings in pairs (key 1, value 1, key 2, ...)
// in the order of VersionStringKeys and only for keys that were found, the fixed file
// information, and whether that was read from a valid block. The strings live on the
// crash-time heap and belong to the record; copies are deep.
class VersionRecord {
  public:
    static constexpr uint32_t kMaxStrings = 2 * kVersionStringKeyCount;

    VersionRecord() = default;
    ~VersionRecord();
    VersionRecord(const VersionRecord& other);
    VersionRecord& operator=(const VersionRecord& other);

    // Appends key and value as one pair, or neither (no room, no memory).
    bool Append(const char* key, const char* value);
    // Even: always whole pairs. String(2 * i) is a key, String(2 * i + 1) its value.
    uint32_t StringCount() const { return count_; }
    const char* String(uint32_t index) const { return index < count_ ? strings_[index] : nullptr; }

    const PeFixedFileInfo& FixedInfo() const { return fixedInfo_; }
    bool HasFixedInfo() const { return hasFixedInfo_ != 0; }
    void SetFixedInfo(const PeFixedFileInfo& info) {
        fixedInfo_ = info;
        hasFixedInfo_ = 1;
    }

  private:
    void Clear();
    void CopyFrom(const VersionRecord& other);

    char* strings_[kMaxStrings] = {};
    uint32_t count_ = 0;
    PeFixedFileInfo fixedInfo_ = {};
    uint32_t hasFixedInfo_ = 0;
};

// Records handed between functions are made and released on the crash-time heap.
VersionRecord* NewVersionRecord();                              // empty; null without memory
VersionRecord* CopyVersionRecord(const VersionRecord& record);  // null without memory
void ReleaseVersionRecord(VersionRecord* record);               // null is ignored

}  // namespace zkexhand
