/*
 * Gives the sender its session file, process check and random bytes on POSIX systems. Reading and
 * dropping share ReadAll, which works on an open descriptor, so that dropping can read and rewrite
 * through the one it has locked. Processes are reported as unknown here, which leaves the decision
 * to the caller's age rule.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/SessionFile.h"
#include "send/SessionFileAccess.h"

namespace zkexhand {

namespace {

// Reads up to the size seen at the start; bytes appended later are not included.
bool ReadAll(int fd, std::string* bytes) {
    struct stat info;
    if (fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_size) > kMaxSessionFileBytes) return false;
    bytes->assign(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t got = pread(fd, &(*bytes)[done], bytes->size() - done, static_cast<off_t>(done));
        // An error also ends the loop with what was read so far; DropSessions then finds the sizes
        // unequal and leaves the file alone.
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    bytes->resize(done);
    return true;
}

}  // namespace

bool ReadSessionFile(const std::string& path, std::string* bytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool read = ReadAll(fd, bytes);
    close(fd);
    return read;
}

bool DropSessions(const std::string& path, const std::set<std::string>& drop, std::string* error) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    bool done = false;
    std::string bytes;
    // Another native sender is kept out by the lock; a writer that appends cannot be, so the
    // file is rewritten only when it has not grown since it was read.
    if (fd >= 0 && flock(fd, LOCK_EX) == 0 && ReadAll(fd, &bytes)) {
        // The new text goes over the old from the start and the tail is cut afterwards: 900 bytes
        // compacted to 600 are overwritten up to 600, then truncated there.
        const std::string kept = CompactSessionFile(bytes, drop, kMaxSessionFileBytes);
        struct stat info;
        if (fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) == bytes.size() &&
            pwrite(fd, kept.data(), kept.size(), 0) == static_cast<ssize_t>(kept.size()))
            done = ftruncate(fd, static_cast<off_t>(kept.size())) == 0;
    }
    // Closing also gives up the flock.
    if (fd >= 0) close(fd);
    if (!done) *error = path + ": the sessions sent could not be dropped (they go again, counted once)";
    return done;
}

ProcessLife SessionProcess(uint32_t, uint64_t) {
    return ProcessLife::kUnknown;
}

bool SystemRandom(void* bytes, size_t count) {
    auto* at = static_cast<unsigned char*>(bytes);
    // getrandom may give fewer bytes than asked for, so the rest is asked for again.
    while (count > 0) {
        const ssize_t got = getrandom(at, count, 0);
        if (got <= 0) return false;
        at += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace zkexhand
