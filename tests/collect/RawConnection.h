#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

// A loopback connection to the server, for requests no HTTP client would send.
class RawConnection {
  public:
    // kWait: connected when constructed (ok() false otherwise); kStart: the handshake is only
    // begun, Established says how it ended.
    enum Connect { kWait, kStart };
    explicit RawConnection(int port, Connect how = kWait) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (how == kStart) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 &&
            !(how == kStart && errno == EINPROGRESS)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Writes what it can: the server may close before all of it went.
    void Send(const std::string& bytes) {
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t sent = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (sent <= 0) return;
            at += static_cast<size_t>(sent);
        }
    }
    // For kStart: true once the handshake completed before the deadline; the connection then
    // blocks as a kWait one does.
    bool Established(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p = {fd_, POLLOUT, 0};
            if (fd_ < 0 || left.count() < 0 || poll(&p, 1, static_cast<int>(left.count())) < 0) return false;
            if (p.revents == 0) continue;
            int error = 0;
            socklen_t size = sizeof(error);
            if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
            fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
            return true;
        }
    }
    // True once the server has closed or reset the connection; never waits.
    bool Ended() {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        char block[4096];
        return recv(fd_, block, sizeof(block), MSG_DONTWAIT) <= 0 && errno != EAGAIN;
    }
    // The first bytes the server writes, or "" when none came within seconds.
    std::string ReadFirst(int seconds) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, seconds * 1000) <= 0) return std::string();
        char block[4096];
        const ssize_t got = recv(fd_, block, sizeof(block), 0);
        return got > 0 ? std::string(block, static_cast<size_t>(got)) : std::string();
    }
    // What the server writes until it closes, or "(open)" after seconds.
    std::string ReadUntilClosed(int seconds) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char block[4096];
            const ssize_t got = recv(fd_, block, sizeof(block), 0);
            if (got <= 0) return text;
            text.append(block, static_cast<size_t>(got));
        }
        return text + "(open)";
    }

  private:
    int fd_ = -1;
};
