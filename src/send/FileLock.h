#pragma once

#include <cstdint>
#include <string>

namespace zkexhand {

// An operating system's lock on a file, held while the object lives. The system drops it when
// the process dies, so a killed zke send never leaves a lock behind (as a marker file would).
class FileLock {
  public:
    enum class Result { kHeld, kBusy, kUnsupported };

    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // The lock that keeps two zke send of one log apart: path (made when missing) locked
    // exclusively, waiting up to waitMs for another holder. kUnsupported when path cannot be
    // opened or locked at all.
    Result LockStateFile(const std::string& path, unsigned waitMs);
    // The byte that the DLL holds locked while it writes a report to log, taken shared, waiting
    // up to waitMs: while it is held no report of log is under way. kUnsupported where the
    // writers' lock cannot be seen (on Linux, where the DLL's locks live in Wine's server).
    Result LockLogWriters(const std::string& log, unsigned waitMs);

  private:
    intptr_t handle_ = -1;
};

}  // namespace zkexhand
