/*
 * Keeps two senders of one log apart with flock on a state lock file, polled so that the wait
 * ends. The descriptor is stored only once the lock is held, and closing it in the destructor
 * drops the lock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "send/FileLock.h"

namespace zkexhand {

namespace {
constexpr unsigned kPollMs = 50;
}  // namespace

FileLock::~FileLock() {
    if (handle_ >= 0) close(static_cast<int>(handle_));
}

FileLock::Result FileLock::LockStateFile(const std::string& path, unsigned waitMs) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Result::kUnsupported;
    // The first try comes before any sleep, so a waitMs of 0 still tries once.
    for (unsigned waited = 0;; waited += kPollMs) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            handle_ = fd;
            return Result::kHeld;
        }
        if (errno != EWOULDBLOCK || waited >= waitMs) {
            // Read before close, which may change errno.
            const bool busy = errno == EWOULDBLOCK;
            close(fd);
            return busy ? Result::kBusy : Result::kUnsupported;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

FileLock::Result FileLock::LockLogWriters(const std::string&, unsigned) {
    return Result::kUnsupported;
}

}  // namespace zkexhand
