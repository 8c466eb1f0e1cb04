#include "base/SessionRecord.h"

#include "base/LittleEndian.h"

namespace zkexhand {

namespace {

constexpr size_t kChecksumAt = kSessionRecordBytes - 4;

uint32_t Checksum(const uint8_t* bytes) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < kChecksumAt; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

void Store16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void Store32(uint8_t* at, uint32_t value) {
    Store16(at, static_cast<uint16_t>(value));
    Store16(at + 2, static_cast<uint16_t>(value >> 16));
}

void Store64(uint8_t* at, uint64_t value) {
    Store32(at, static_cast<uint32_t>(value));
    Store32(at + 4, static_cast<uint32_t>(value >> 32));
}

uint64_t Load64(const uint8_t* at) {
    return Load32(at) | static_cast<uint64_t>(Load32(at + 4)) << 32;
}

}  // namespace

void EncodeSessionRecord(const SessionRecord& record, uint8_t (&out)[kSessionRecordBytes]) {
    for (uint8_t& byte : out) byte = 0;
    out[0] = 'Z';
    out[1] = 'K';
    out[2] = 'S';
    out[3] = kSessionFormat;
    out[4] = static_cast<uint8_t>(record.mark);
    Store32(out + 8, record.processId);
    Store32(out + 12, record.sequence);
    Store64(out + 16, record.processCreated);
    Store64(out + 24, record.started);
    Store64(out + 32, record.at);
    for (int i = 0; i < 4; ++i) Store16(out + 40 + 2 * i, record.version[i]);
    for (size_t i = 0; i < kSessionModuleBytes && record.module[i] != '\0'; ++i)
        out[48 + i] = static_cast<uint8_t>(record.module[i]);
    Store32(out + kChecksumAt, Checksum(out));
}

RecordRead DecodeSessionRecord(const uint8_t* bytes, SessionRecord* record) {
    if (bytes[0] != 'Z' || bytes[1] != 'K' || bytes[2] != 'S' ||
        Load32(bytes + kChecksumAt) != Checksum(bytes))
        return RecordRead::kNotRecord;
    if (bytes[3] != kSessionFormat || bytes[4] < static_cast<uint8_t>(SessionMark::kStarted) ||
        bytes[4] > static_cast<uint8_t>(SessionMark::kEnded))
        return RecordRead::kOtherFormat;
    *record = SessionRecord{};
    record->mark = static_cast<SessionMark>(bytes[4]);
    record->processId = Load32(bytes + 8);
    record->sequence = Load32(bytes + 12);
    record->processCreated = Load64(bytes + 16);
    record->started = Load64(bytes + 24);
    record->at = Load64(bytes + 32);
    for (int i = 0; i < 4; ++i) record->version[i] = Load16(bytes + 40 + 2 * i);
    for (size_t i = 0; i < kSessionModuleBytes; ++i) record->module[i] = static_cast<char>(bytes[48 + i]);
    return RecordRead::kKnown;
}

}  // namespace zkexhand
