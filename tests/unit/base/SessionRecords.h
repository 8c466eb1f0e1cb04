#pragma once

#include <string>

#include "base/SessionRecord.h"

// Session-file fixtures: one record's bytes, made by the encoder, or of another format.
inline std::string SessionRecordBytes(zkexhand::SessionMark mark, uint32_t processId, uint64_t created,
                                      uint64_t started, uint64_t at = 0, uint32_t sequence = 0,
                                      const char* module = "APP.EXE") {
    zkexhand::SessionRecord record;
    record.mark = mark;
    record.processId = processId;
    record.sequence = sequence;
    record.processCreated = created;
    record.started = started;
    record.at = at != 0 ? at : started;
    record.version[0] = 1;
    record.version[1] = 2;
    record.version[2] = 3;
    record.version[3] = 4;
    for (size_t i = 0; i < sizeof(record.module) && module[i] != '\0'; ++i) record.module[i] = module[i];
    uint8_t bytes[zkexhand::kSessionRecordBytes];
    zkexhand::EncodeSessionRecord(record, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

// The FNV-1a 32 of bytes 0..91 at 92, as the file's layout gives it.
inline void SealSessionRecord(std::string* bytes) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < 92; ++i) hash = (hash ^ static_cast<uint8_t>((*bytes)[i])) * 16777619u;
    for (int i = 0; i < 4; ++i) (*bytes)[92 + static_cast<size_t>(i)] = static_cast<char>(hash >> (8 * i));
}

// A whole record of a later format: the size, the magic and the checksum as every format has them.
inline std::string OtherFormatRecord(uint8_t format) {
    std::string bytes = SessionRecordBytes(zkexhand::SessionMark::kStarted, 9, 9, 9);
    bytes[3] = static_cast<char>(format);
    SealSessionRecord(&bytes);
    return bytes;
}
