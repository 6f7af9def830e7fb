// Watches a Redis server's command stream (MONITOR) on a raw socket of its
// own, so tests can see exactly which commands a queue sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qelt::test {

class RedisMonitor {
public:
    // Connects to 127.0.0.1:port and starts MONITOR; ok() says whether it did.
    explicit RedisMonitor(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        const char cmd[] = "MONITOR\r\n";
        if (::send(fd_, cmd, sizeof cmd - 1, MSG_NOSIGNAL) != sizeof cmd - 1) return;
        // The first line is +OK once the server has switched this connection.
        std::string first;
        while (first.find("\r\n") == std::string::npos) {
            char c[64];
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            const ssize_t n = ::recv(fd_, c, sizeof c, 0);
            if (n <= 0) return;
            first.append(c, static_cast<std::size_t>(n));
        }
        if (first.rfind("+OK", 0) != 0) return;
        buffer_ = first.substr(first.find("\r\n") + 2);
        ok_ = true;
        reader_ = std::thread([this] { read_loop(); });
    }
    ~RedisMonitor() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
    }
    RedisMonitor(const RedisMonitor&) = delete;
    RedisMonitor& operator=(const RedisMonitor&) = delete;

    bool ok() const { return ok_; }

    // The argument part of every line seen so far that mentions `needle`
    // ("\"BLPOP\" \"key\" \"5.0\"").
    std::vector<std::string> commands_with(const std::string& needle) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (l.find(needle) == std::string::npos) continue;
            const auto at = l.find("] ");
            out.push_back(at == std::string::npos ? l : l.substr(at + 2));
        }
        return out;
    }

    // Waits (up to 10 s) until a line holding `needle` has been seen.
    bool wait_for(const std::string& needle) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (!commands_with(needle).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    void read_loop() {
        std::string buf = std::move(buffer_);
        while (!stop_) {
            split(buf);
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char c[4096];
            const ssize_t n = ::recv(fd_, c, sizeof c, 0);
            if (n <= 0) return;
            buf.append(c, static_cast<std::size_t>(n));
        }
    }
    void split(std::string& buf) {
        std::size_t at;
        while ((at = buf.find("\r\n")) != std::string::npos) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(buf.substr(0, at));
            buf.erase(0, at + 2);
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::string buffer_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

}  // namespace qelt::test
