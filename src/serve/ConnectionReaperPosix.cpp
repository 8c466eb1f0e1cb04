/*
 * Runs a background thread that wakes about once a second, walks the process's own descriptors and
 * shuts down connections on the server's port that have outlived the bound. The constructor starts
 * the thread, whose loop calls the sweep with the mutex held; the destructor sets the stop flag
 * under that mutex, wakes the thread and joins it. Ages live in a map that a completed sweep
 * replaces, so a descriptor that went away is forgotten.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "serve/ConnectionReaper.h"

namespace zkexhand {

ConnectionReaper::ConnectionReaper(int port, unsigned seconds, std::function<bool(int fd)> inRequest)
    : port_(port), seconds_(seconds), inRequest_(std::move(inRequest)) {
    // Started in the body, when the other members are built, since the loop uses them at once.
    thread_ = std::thread([this] { Loop(); });
}

ConnectionReaper::~ConnectionReaper() {
    {
        // Waits for a sweep in progress, as it runs under this mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ConnectionReaper::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) Sweep();
}

namespace {

// The port in host byte order, or -1, which equals no port.
int LocalPort(int fd) {
    sockaddr_storage address = {};
    socklen_t size = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return -1;
}

bool Listening(int fd) {
    int listening = 0;
    socklen_t size = sizeof(listening);
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

}  // namespace

// A duplicate holds the socket while its inode is compared, so the descriptor's worker may
// close it meanwhile and the next connection take its number. shutdown, not close: the worker
// that owns the descriptor still closes it, and its next read or write ends at once.
bool ShutDownSocket(int fd, const std::string& link) {
    const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) return false;
    struct stat status = {};
    const bool same = fstat(held, &status) == 0 && "socket:[" + std::to_string(status.st_ino) + "]" == link;
    if (same) shutdown(held, SHUT_RDWR);
    close(held);
    return same;
}

void ConnectionReaper::Sweep() {
    std::map<std::string, unsigned> seen;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are no numbers, and the descriptor of this listing.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // One byte stays free because readlink writes no terminating zero.
        const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        if (length <= 0 || std::string(target, static_cast<size_t>(length)).rfind("socket:", 0) != 0)
            continue;
        const int socket = static_cast<int>(fd);
        if (LocalPort(socket) != port_ || Listening(socket)) continue;
        const std::string key = std::string(entry->d_name) + " " + target;
        const auto known = ages_.find(key);
        const unsigned age = known == ages_.end() ? 0 : known->second + 1;
        // A request does not stop the ageing: an old connection is shut by the first sweep that
        // finds it out of one.
        if (age >= seconds_ && !inRequest_(socket)) ShutDownSocket(socket, target);
        seen[key] = age;
    }
    closedir(dir);
    ages_ = std::move(seen);
}

}  // namespace zkexhand
