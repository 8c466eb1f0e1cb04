#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zkexhand {

// What one connection may take of the server while a worker serves it. The HTTP library's
// read timeout is per read, so a client that sends a byte every few seconds would hold its
// worker without end; these bounds are over the whole request instead.
struct ConnectionLimits {
    unsigned headSeconds = 10;        // a request's head arrives whole within this of its start
    unsigned bodyGraceSeconds = 10;   // a body may start this late ...
    size_t minBodyRate = 32u << 10;   // ... and then keeps up this many bytes a second on average
    size_t maxHeadBytes = 64u << 10;  // the request line and every header
    size_t maxHeadLines = 200;
    unsigned perAddress = 32;  // requests one address has in the workers at once; 0: any
};

// The connections the workers serve now, by client address and descriptor.
class ConnectionBounds {
  public:
    explicit ConnectionBounds(const ConnectionLimits& limits) : limits_(limits) {}
    const ConnectionLimits& limits() const { return limits_; }
    // Counts the connection for its address; false, counting nothing, when the address has
    // limits().perAddress in the workers already.
    bool Enter(const std::string& address, int fd);
    void Leave(const std::string& address, int fd);
    // True while a worker serves fd, bounded by the limits (the reaper leaves it alone).
    bool Serving(int fd) const;

  private:
    ConnectionLimits limits_;
    mutable std::mutex mutex_;
    std::map<std::string, unsigned> byAddress_;
    std::set<int> serving_;
};

// A connection's socket as the HTTP library reads and writes it, kept across the requests of
// the connection so that the bytes of a pipelined request read with the one before it are the
// next request's (the library's own stream is made anew for each request and loses them).
// Every read ends by the request's deadline: its head's, then its body's, which grows with the
// bytes that came.
class BoundedStream : public httplib::Stream {
  public:
    BoundedStream(int fd, const ConnectionLimits& limits, time_t readSeconds, time_t writeSeconds);

    // True when a request's first byte is here already, or can be read without waiting.
    bool RequestReady() const;
    // Starts the next request's deadlines.
    void BeginRequest();
    // The body bytes of the request begun last, as far as they were read.
    uint64_t BodyBytes() const { return bodyBytes_; }

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return fd_; }

  private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point Deadline() const;
    bool Poll(short events, Clock::time_point deadline, time_t seconds) const;
    bool Fill();
    // Follows the head's bytes: false when it is longer than the limits allow.
    bool Scan(const char* bytes, size_t size);

    int fd_;
    const ConnectionLimits& limits_;
    time_t readSeconds_, writeSeconds_;
    char buffer_[16384];
    size_t begin_ = 0, end_ = 0;
    bool inHead_ = true;
    size_t headBytes_ = 0, headLines_ = 0, lineBytes_ = 0;
    uint64_t bodyBytes_ = 0;
    Clock::time_point headDeadline_, bodyStart_;
};

// A client's connection between the workers that serve its requests; closed when the last
// holder lets it go.
struct ServedConnection {
    ServedConnection(int socket, const ConnectionLimits& limits, time_t readSeconds, time_t writeSeconds,
                     size_t requests);
    ~ServedConnection();
    ServedConnection(const ServedConnection&) = delete;
    ServedConnection& operator=(const ServedConnection&) = delete;

    int fd;
    BoundedStream stream;
    std::string address;
    size_t left;  // requests it may still make
};

// Connections that wait for their next request (the first one too), held by one thread that
// polls them all, so that an idle or slow-to-start client holds no worker: each goes back to a
// worker once bytes of its request are here, and is closed when none came in time.
class IdleConnections {
  public:
    using Resume = std::function<void(std::shared_ptr<ServedConnection>)>;
    explicit IdleConnections(Resume resume);
    ~IdleConnections();
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    void Park(std::shared_ptr<ServedConnection> connection, std::chrono::steady_clock::time_point until);
    // Closes every connection held and takes no more.
    void Stop();

  private:
    using Parked = std::pair<std::shared_ptr<ServedConnection>, std::chrono::steady_clock::time_point>;
    void Loop();

    Resume resume_;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<Parked> incoming_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace zkexhand
