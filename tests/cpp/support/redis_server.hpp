// Redis for tests: the shared server named by QELT_TEST_REDIS_URL (each test
// file on a database of its own, so listings and DBSIZE see only its keys), a
// private redis-server that a test can stop and start again, and a listener
// whose accept queue is full.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/redis_client.hpp"
#include "support/refusing_port.hpp"
#include "support/test_servers.hpp"

namespace qelt::test {

// The shared test server's URL, or none when the variable is unset.
inline std::optional<std::string> redis_test_url() {
    const char* v = std::getenv("QELT_TEST_REDIS_URL");
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// The shared URL with its database replaced by `db`.
inline std::string with_database(std::string url, int db) {
    const auto sep = url.find("://");
    const auto slash = url.find('/', sep == std::string::npos ? 0 : sep + 3);
    if (slash != std::string::npos) url.erase(slash);
    return url + "/" + std::to_string(db);
}

// Skips (fails under CI) when no server is configured; a configured server
// that does not answer fails the test.
#define QELT_REQUIRE_REDIS(url_var, db)                                    \
    auto url_var##_env = ::qelt::test::redis_test_url();                   \
    if (!url_var##_env) QELT_SERVER_NOT_CONFIGURED("QELT_TEST_REDIS_URL"); \
    const std::string url_var = ::qelt::test::with_database(*url_var##_env, db)

// A loopback port nobody listens on right now (let go at once, so another
// process may take it before the caller does).
inline int free_port() { return RefusingPort().port(); }

// The inode of the socket listening on 127.0.0.1:port, if any.
inline std::optional<unsigned long> listening_inode(int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the heading
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode &&
            address == local && state == "0A")
            return inode;
    }
    return std::nullopt;
}

// A redis-server of the test's own on a private loopback port.
class PrivateRedis {
public:
    PrivateRedis() : port_(free_port()) {}
    // On a port the caller chose (say, another server's).
    explicit PrivateRedis(int port) : port_(port) {}
    ~PrivateRedis() { stop(); }
    PrivateRedis(const PrivateRedis&) = delete;
    PrivateRedis& operator=(const PrivateRedis&) = delete;

    std::string url(const std::string& userinfo = {}) const {
        return "redis://" + userinfo + "127.0.0.1:" + std::to_string(port_) + "/0";
    }
    int port() const { return port_; }

    // Starts the server (extra arguments appended) and waits until it answers.
    // Another process may have taken the port since it was found free, and
    // would answer as well: only the child's own listening socket counts.
    bool start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "redis-server", "--bind", "127.0.0.1",   "--port", std::to_string(port_), "--save", "",
            "--appendonly", "no",     "--daemonize", "no",     "--logfile",           "",       "--dir",
            "/tmp"};
        for (auto& e : extra) args.push_back(std::move(e));
        pid_ = ::fork();
        if (pid_ == 0) {
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("redis-server", argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            if (!child_running()) return false;
            if (answers()) {
                if (child_listens()) return true;
                break;  // another process answers on the port
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // A child left running could still take the port once it is free.
        stop();
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    // Whether the child still runs; one that ended is reaped, and forgotten.
    bool child_running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }

    // Whether the socket listening on the port is one of the child's.
    bool child_listens() const {
        const auto inode = listening_inode(port_);
        if (!inode) return false;
        const std::string want = "socket:[" + std::to_string(*inode) + "]";
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
            char target[64];
            const ssize_t n = ::readlink(fd.path().c_str(), target, sizeof target);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == want) return true;
        }
        return false;
    }

    // A raw PING, so the check does not depend on the client under test.
    bool answers() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        bool ok = false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const char ping[] = "PING\r\n";
            char buf[64] = {};
            timeval tv{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (::send(fd, ping, sizeof ping - 1, MSG_NOSIGNAL) > 0 && ::recv(fd, buf, sizeof buf - 1, 0) > 0)
                ok = std::string(buf).rfind("+PONG", 0) == 0 || std::string(buf).rfind("-NOAUTH", 0) == 0;
        }
        ::close(fd);
        return ok;
    }

    int port_;
    pid_t pid_ = -1;
};

// A listening socket that never accepts, with its accept queue filled, so a
// new connection attempt gets no answer at all.
class FullListener {
public:
    FullListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Connect until an attempt no longer completes: the queue is full.
        for (int i = 0; i < 16; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
            pollfd p{c, POLLOUT, 0};
            if (::poll(&p, 1, 200) == 0) break;
        }
    }
    ~FullListener() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    std::string url(const std::string& userinfo = {}) const {
        return "redis://" + userinfo + "127.0.0.1:" + std::to_string(port_);
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// Output of a shell command (for redis-cli), trailing newline dropped.
inline std::string run_output(const std::string& cmd) {
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace qelt::test
