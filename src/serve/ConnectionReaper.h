#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace zkexhand {

// Closes every connection to the server's port that has been open longer than a bound and is
// not in a request (one in a request has the request's own deadlines, which grow with its
// body, so a large upload is not cut): idle ones queued behind the workers, or waiting for a
// next request, would otherwise hold the workers. The process's own sockets are found in
// /proc/self/fd; a client's is one whose local port is the server's and that is not listening.
class ConnectionReaper {
  public:
    ConnectionReaper(int port, unsigned seconds, std::function<bool(int fd)> inRequest);
    ~ConnectionReaper();
    ConnectionReaper(const ConnectionReaper&) = delete;
    ConnectionReaper& operator=(const ConnectionReaper&) = delete;

  private:
    void Loop();
    void Sweep();

    int port_;
    unsigned seconds_;
    std::function<bool(int fd)> inRequest_;
    std::map<std::string, unsigned> ages_;  // by "fd inode": seconds seen
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// Shuts the connection on fd down when fd is still the socket link names, as readlink of
// /proc/self/fd/FD gave it ("socket:[INODE]"); false, touching nothing, when it is not.
bool ShutDownSocket(int fd, const std::string& link);

}  // namespace zkexhand
