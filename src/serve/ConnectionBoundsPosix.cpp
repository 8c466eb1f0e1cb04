/*
 * Bounds what clients may hold of the server, by POSIX sockets and poll. A ServedConnection owns a
 * socket and the stream over it; while it waits for a request, IdleConnections polls it on a
 * thread of its own and passes it to the resume callback once the socket has an event. During a
 * request, BoundedStream ends reads at a deadline for the head and then one for the body, and
 * ConnectionBounds counts the requests of each address. BeginRequest has to run before each
 * further request on a connection, or the old deadline and counts still apply.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "serve/ConnectionBounds.h"

namespace zkexhand {

bool ConnectionBounds::Enter(const std::string& address, int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned& count = byAddress_[address];
    // The test comes before the count, so with a limit of 32 the 32nd request enters and the 33rd
    // is turned away. A false result must not be followed by Leave, which would take away another
    // request's count.
    if (limits_.perAddress != 0 && count >= limits_.perAddress) {
        if (count == 0) byAddress_.erase(address);
        return false;
    }
    ++count;
    serving_.insert(fd);
    return true;
}

void ConnectionBounds::Leave(const std::string& address, int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = byAddress_.find(address);
    // An address is erased at zero, so the map holds only addresses that are being served and does
    // not grow with every client seen.
    if (it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
    serving_.erase(fd);
}

bool ConnectionBounds::Serving(int fd) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serving_.count(fd) != 0;
}

// The limits are kept by reference and must outlive the stream. The first request's head deadline
// starts here, at construction.
BoundedStream::BoundedStream(int fd, const ConnectionLimits& limits, time_t readSeconds, time_t writeSeconds)
    : fd_(fd), limits_(limits), readSeconds_(readSeconds), writeSeconds_(writeSeconds) {
    BeginRequest();
}

void BoundedStream::BeginRequest() {
    // The buffer is left as it is: it may already hold the start of this request, read together
    // with the end of the one before.
    inHead_ = true;
    headBytes_ = headLines_ = lineBytes_ = 0;
    bodyBytes_ = 0;
    headDeadline_ = Clock::now() + std::chrono::seconds(limits_.headSeconds);
}

BoundedStream::Clock::time_point BoundedStream::Deadline() const {
    if (inHead_) return headDeadline_;
    // The deadline moves on with the bytes read. With 10 seconds of grace and 32 KiB a second, a
    // body of which 320 KiB have come has until 20 seconds after its start.
    const double seconds =
        limits_.bodyGraceSeconds + static_cast<double>(bodyBytes_) / static_cast<double>(limits_.minBodyRate);
    return bodyStart_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Waits for the socket until the earlier of the deadline and seconds from now.
bool BoundedStream::Poll(short events, Clock::time_point deadline, time_t seconds) const {
    deadline = std::min(deadline, Clock::now() + std::chrono::seconds(seconds));
    for (;;) {
        // The time left is worked out again on each turn, so a wait broken by a signal goes on
        // with the remainder and does not start over.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p = {fd_, events, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

bool BoundedStream::RequestReady() const {
    pollfd p = {fd_, POLLIN, 0};
    return begin_ < end_ || poll(&p, 1, 0) > 0;
}

bool BoundedStream::is_readable() const {
    return begin_ < end_ || Poll(POLLIN, Deadline(), readSeconds_);
}

bool BoundedStream::is_writable() const {
    // The request's deadlines bound reads only; a write waits up to writeSeconds_ for the socket
    // each time.
    return Poll(POLLOUT, Clock::time_point::max(), writeSeconds_);
}

bool BoundedStream::Fill() {
    if (!Poll(POLLIN, Deadline(), readSeconds_)) return false;
    ssize_t got;
    do {
        got = recv(fd_, buffer_, sizeof(buffer_), 0);
    } while (got < 0 && errno == EINTR);
    // A result of 0 means the peer has closed its side; it ends the read just as an error does.
    if (got <= 0) return false;
    begin_ = 0;
    end_ = static_cast<size_t>(got);
    return true;
}

bool BoundedStream::Scan(const char* bytes, size_t size) {
    for (size_t i = 0; i < size && inHead_; ++i) {
        if (++headBytes_ > limits_.maxHeadBytes) return false;
        // A carriage return counts toward the head's bytes but not the line's, so a line of only
        // "\r\n" is still the empty one that ends the head.
        if (bytes[i] == '\r') continue;
        if (bytes[i] != '\n') {
            ++lineBytes_;
            continue;
        }
        // An empty line ends the head; what follows is the body's.
        if (lineBytes_ == 0) {
            inHead_ = false;
            bodyStart_ = Clock::now();
            // What follows the empty line in this piece is body already: if the head ends at index
            // 79 of 100 bytes, 20 are counted. Later reads add theirs in read().
            bodyBytes_ = size - i - 1;
        } else if (++headLines_ > limits_.maxHeadLines) {
            return false;
        }
        lineBytes_ = 0;
    }
    return true;
}

ssize_t BoundedStream::read(char* ptr, size_t size) {
    // The buffer is refilled only once it is used up, since Fill overwrites it from the start.
    if (begin_ == end_ && !Fill()) return -1;
    const size_t n = std::min(size, end_ - begin_);
    if (inHead_) {
        // Only the bytes about to be handed out are scanned, so each is counted once, even when a
        // small size splits the buffer over several reads.
        if (!Scan(buffer_ + begin_, n)) return -1;
    } else {
        bodyBytes_ += n;
    }
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
}

ssize_t BoundedStream::write(const char* ptr, size_t size) {
    if (!is_writable()) return -1;
    ssize_t sent;
    do {
        // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising
        // SIGPIPE, which by default ends the process.
        sent = send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

namespace {

void NameOf(const sockaddr_storage& address, socklen_t size, std::string& ip, int& port) {
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    // The numeric flags keep this from asking a name server. On failure ip and port stay as the
    // caller set them.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, host, sizeof(host), service,
                    sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

}  // namespace

void BoundedStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address = {};
    socklen_t size = sizeof(address);
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) NameOf(address, size, ip, port);
}

void BoundedStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address = {};
    socklen_t size = sizeof(address);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) NameOf(address, size, ip, port);
}

ServedConnection::ServedConnection(int socket, const ConnectionLimits& limits, time_t readSeconds,
                                   time_t writeSeconds, size_t requests)
    : fd(socket), stream(socket, limits, readSeconds, writeSeconds), left(requests) {
    int port = 0;
    stream.get_remote_ip_and_port(address, port);
}

ServedConnection::~ServedConnection() {
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

IdleConnections::IdleConnections(Resume resume) : resume_(std::move(resume)) {
    // Without a pipe the loop still works: poll skips negative descriptors, and the one-second
    // limit on its wait lets it find new connections and the stop flag.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Loop(); });
}

IdleConnections::~IdleConnections() {
    // The thread is joined before the pipe is closed, since the loop reads from it until it ends.
    // A Stop made earlier is no harm: the second returns at once.
    Stop();
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
}

void IdleConnections::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        stop_ = true;
    }
    const char byte = 0;
    if (write(wake_[1], &byte, 1) < 0) {
        // The pipe is full: the loop is woken already.
    }
    thread_.join();
}

void IdleConnections::Park(std::shared_ptr<ServedConnection> connection,
                           std::chrono::steady_clock::time_point until) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // After Stop the connection is not kept; it closes here if the caller's was the last
        // reference.
        if (stop_) return;
        incoming_.emplace_back(std::move(connection), until);
    }
    const char byte = 0;
    if (write(wake_[1], &byte, 1) < 0) {
        // As in Stop.
    }
}

void IdleConnections::Loop() {
    using Clock = std::chrono::steady_clock;
    std::vector<Parked> parked;
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Returning destroys the local list, which lets go of every connection parked in it.
            if (stop_) return;
            for (Parked& p : incoming_) parked.push_back(std::move(p));
            incoming_.clear();
        }
        auto next = Clock::now() + std::chrono::seconds(1);
        fds.assign(1, pollfd{wake_[0], POLLIN, 0});
        for (const Parked& p : parked) {
            // Only the socket is polled, not the stream's buffer. A request already buffered
            // causes no event, so RequestReady should be asked before parking.
            fds.push_back(pollfd{p.first->fd, POLLIN, 0});
            next = std::min(next, p.second);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        if (poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait.count()))) < 0 &&
            errno != EINTR)
            continue;
        char drain[256];
        while (read(wake_[0], drain, sizeof(drain)) > 0) {
        }
        // Ready ones go back to a worker, expired ones are closed as they are let go.
        const Clock::time_point now = Clock::now();
        std::vector<Parked> waiting;
        for (size_t i = 0; i < parked.size(); ++i) {
            // Entry 0 is the pipe, so connection i is at i + 1. A hangup or error counts as ready
            // too, and a ready connection is resumed even if its time has passed. The callback
            // runs without the mutex, so it may call Park, but it must not call Stop, which would
            // join its own thread.
            if (fds[i + 1].revents != 0)
                resume_(std::move(parked[i].first));
            else if (parked[i].second > now)
                waiting.push_back(std::move(parked[i]));
        }
        parked = std::move(waiting);
    }
}

}  // namespace zkexhand
