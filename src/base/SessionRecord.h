#pragma once

#include <cstddef>
#include <cstdint>

namespace zkexhand {

// One line of the session file: what one process of the application said about its run.
// Every record is kSessionRecordBytes long, little-endian:
//
//   0  'Z' 'K' 'S' and the format (1)        40  the main module's file version, 4 x u16
//   4  the mark, then three zero bytes       48  the main module's file name, NUL-padded
//   8  process id (u32)                      92  FNV-1a 32 of bytes 0..91
//  12  the session's number in its process (u32, from 0)
//  16  process creation time (FILETIME)
//  24  the session's start (Unix seconds)
//  32  the mark's time (Unix seconds)
//
// Every record holds the whole session key and its facts, so any one of them stands for its
// session when others are lost. A later format keeps the size, the first three bytes and the
// checksum's place, so that a reader can step over records it does not know.
constexpr size_t kSessionRecordBytes = 96;
constexpr size_t kSessionModuleBytes = 44;
constexpr uint8_t kSessionFormat = 1;

enum class SessionMark : uint8_t { kStarted = 1, kHung = 2, kCrashed = 3, kEnded = 4 };

struct SessionRecord {
    SessionMark mark = SessionMark::kStarted;
    uint32_t processId = 0;
    uint32_t sequence = 0;        // a process that installs the handler again begins a new session
    uint64_t processCreated = 0;  // 100 ns since 1601, as the system gives it
    uint64_t started = 0;
    uint64_t at = 0;
    uint16_t version[4] = {};
    char module[kSessionModuleBytes] = {};  // need not end in NUL when it fills the field
};

// Writes record's bytes; no allocation, so the crash path can use it.
void EncodeSessionRecord(const SessionRecord& record, uint8_t (&out)[kSessionRecordBytes]);

enum class RecordRead { kKnown, kOtherFormat, kNotRecord };

// Reads the kSessionRecordBytes at bytes: kKnown with *record filled; kOtherFormat for a
// checksummed record of another format (or a mark this format does not have); kNotRecord when
// the bytes are not a record (wrong magic or checksum).
RecordRead DecodeSessionRecord(const uint8_t* bytes, SessionRecord* record);

}  // namespace zkexhand
