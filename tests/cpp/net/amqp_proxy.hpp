// A loopback TCP proxy between a client under test and the real broker that
// can be told to go silent: it then stops reading and forwarding in both
// directions while keeping every socket open, as a broker whose process was
// stopped would. Its own receive buffer is small, so a writer finds the
// connection full after little data.
//
// Over plain TCP it can also play a broker that announces more than it sends:
// given a body size, it writes that size into every content header it passes
// to the client, while the body frames stay as the broker sent them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qelt::test {

class SilentBrokerProxy {
public:
    // Forwards to the host and port of `broker_url` ("amqp://user:pass@host:port/vhost").
    explicit SilentBrokerProxy(const std::string& broker_url, std::uint64_t announced_body_size = 0)
        : url_(broker_url), announced_body_size_(announced_body_size) {
        const auto at = url_.find('@');
        const auto colon = url_.find(':', at);
        const auto slash = url_.find('/', colon);
        target_port_ = std::atoi(url_.substr(colon + 1, slash - colon - 1).c_str());
        prefix_ = url_.substr(0, at + 1);
        suffix_ = url_.substr(slash);

        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 16 * 1024;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SilentBrokerProxy() {
        done_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
        ::close(listener_);
    }
    SilentBrokerProxy(const SilentBrokerProxy&) = delete;
    SilentBrokerProxy& operator=(const SilentBrokerProxy&) = delete;

    // The broker's URL with the proxy in its place, reached by `host` (a
    // name the broker's certificate holds, for TLS).
    std::string url(const std::string& host = "127.0.0.1") const {
        return prefix_ + host + ":" + std::to_string(port_) + suffix_;
    }
    // From now on nothing is read or forwarded, and nothing is closed.
    void go_silent() { silent_ = true; }

private:
    void run() {
        struct Leg {
            int from, to;
            bool open = true;
            bool to_client = false;
            std::string frames;  // to the client, when rewriting: the start of an incomplete frame
        };
        std::vector<Leg> legs;  // client to broker, broker to client, for each connection
        while (!done_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            std::vector<std::size_t> polled;
            if (!silent_)
                for (std::size_t i = 0; i < legs.size(); ++i)
                    if (legs[i].open) {
                        fds.push_back({legs[i].from, POLLIN, 0});
                        polled.push_back(i);
                    }
            ::poll(fds.data(), fds.size(), 20);
            if (fds[0].revents & POLLIN) {
                int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in addr{};
                    addr.sin_family = AF_INET;
                    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    addr.sin_port = htons(static_cast<std::uint16_t>(target_port_));
                    ::connect(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
                    legs.push_back({c, b, true, false, {}});
                    legs.push_back({b, c, true, true, {}});
                    fds_.push_back(c);
                    fds_.push_back(b);
                }
            }
            if (silent_) continue;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Leg& leg = legs[polled[i - 1]];
                char buf[16384];
                ssize_t n = ::recv(leg.from, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) {
                    ::shutdown(leg.to, SHUT_WR);
                    leg.open = false;
                    continue;
                }
                if (announced_body_size_ != 0 && leg.to_client) {
                    leg.frames.append(buf, static_cast<std::size_t>(n));
                    send_all(leg.to, rewritten_frames(leg.frames));
                } else {
                    send_all(leg.to, std::string_view(buf, static_cast<std::size_t>(n)));
                }
            }
        }
    }

    static void send_all(int fd, std::string_view data) {
        for (std::size_t at = 0; at < data.size();) {
            ssize_t w = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (w <= 0) break;
            at += static_cast<std::size_t>(w);
        }
    }

    // The whole frames at the front of `pending`, taken from it, with the
    // body size of each content header replaced. A frame: type (1 byte),
    // channel (2), payload size (4), payload, end marker; a content header's
    // payload: class (2), weight (2), body size (8, big-endian), ...
    std::string rewritten_frames(std::string& pending) const {
        std::size_t at = 0;
        while (pending.size() - at >= 7) {
            const auto* p = reinterpret_cast<const unsigned char*>(pending.data() + at);
            const std::size_t size = (std::size_t{p[3]} << 24) | (std::size_t{p[4]} << 16) | (p[5] << 8) | p[6];
            if (pending.size() - at < 8 + size) break;
            if (p[0] == 2 && size >= 12)
                for (int i = 0; i < 8; ++i)
                    pending[at + 11 + i] = static_cast<char>(announced_body_size_ >> (8 * (7 - i)));
            at += 8 + size;
        }
        std::string out = pending.substr(0, at);
        pending.erase(0, at);
        return out;
    }

    std::string url_, prefix_, suffix_;
    std::uint64_t announced_body_size_ = 0;
    int target_port_ = 0;
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fds_;
    std::atomic<bool> silent_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace qelt::test
