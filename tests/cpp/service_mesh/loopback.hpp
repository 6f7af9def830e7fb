// Real loopback sockets for the endpoint-check tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qelt::testing {

enum class SocketState { Bound, Listening };

// A TCP socket on an ephemeral loopback port (IPv4 127.0.0.1 or IPv6 ::1).
class LoopbackSocket {
public:
    LoopbackSocket(SocketState state, bool v6 = false, int backlog = 16) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        if (v6) {
            int one = 1;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close_fd();
                return;
            }
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin6_port);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close_fd();
                return;
            }
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
        if (state == SocketState::Listening && ::listen(fd_, backlog) != 0) {
            close_fd();
            return;
        }
        ok_ = true;
    }
    ~LoopbackSocket() { close_fd(); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

    // True when a connection waits to be accepted within `ms`.
    bool has_pending_connection(int ms) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

private:
    void close_fd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    bool ok_ = false;
};

inline bool ipv6_loopback_available() {
    LoopbackSocket s(SocketState::Listening, true);
    return s.ok();
}

// A listener whose accept queue is full: a further connect hangs (its SYN is
// dropped) until the client gives up.
class FullBacklogListener {
public:
    FullBacklogListener() : listener_(SocketState::Listening, false, 0) {
        if (!listener_.ok()) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(listener_.port());
        for (int i = 0; i < 64; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) return;
            clients_.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0) {
                full_ = true;  // this connect is not answered: the queue is full
                return;
            }
        }
    }
    ~FullBacklogListener() {
        for (int fd : clients_) ::close(fd);
    }
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;

    bool full() const { return full_; }
    std::string address() const { return "127.0.0.1:" + listener_.port_text(); }

    // Connects to this listener that the kernel shows waiting for an answer
    // (SYN_SENT), this listener's own last filler among them.
    std::size_t connects_waiting() const {
        char remote[16];
        std::snprintf(remote, sizeof remote, "0100007F:%04X", listener_.port());
        std::ifstream tcp("/proc/net/tcp");
        std::size_t n = 0;
        std::string line;
        std::getline(tcp, line);  // the heading
        while (std::getline(tcp, line)) {
            std::istringstream fields(line);
            std::string slot, local, rem, state;
            if (fields >> slot >> local >> rem >> state && rem == remote && state == "02") ++n;
        }
        return n;
    }

private:
    LoopbackSocket listener_;
    std::vector<int> clients_;
    bool full_ = false;
};

}  // namespace qelt::testing
