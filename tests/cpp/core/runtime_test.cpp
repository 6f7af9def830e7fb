#include "core/runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "support/latch.hpp"
#include "support/threads.hpp"

namespace qelt {
namespace {

using namespace std::chrono_literals;

using test::thread_count;

// Sets a flag when the task that owns it is destroyed.
struct DropFlag {
    std::atomic<bool>* flag;
    ~DropFlag() { flag->store(true); }
};

TEST(Runtime, BodyValueAndErrorComeBack) {
    auto v = block_on_new_runtime([] { return 42; });
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value(), 42);

    auto e = block_on_new_runtime([]() -> QELTResult<int> { return QELTError::io("gone"); });
    ASSERT_TRUE(e.ok());
    ASSERT_FALSE(e.value().ok());
    EXPECT_EQ(e.value().error().fmt(), "IO error: gone");

    bool ran = false;
    auto done = block_on_new_runtime([&] { ran = true; });
    EXPECT_TRUE(done.ok());
    EXPECT_TRUE(ran);
}

TEST(Runtime, CallThatSpawnsNothingStartsNoThread) {
    const auto before = thread_count();
    std::size_t during = 0;
    bool started = true;
    auto out = block_on_new_runtime([&] {
        during = thread_count();
        started = QELTRuntime::current()->has_started();
        return 0;
    });
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(during, before);
    EXPECT_FALSE(started);
    EXPECT_EQ(QELTRuntime::current(), nullptr);
}

TEST(Runtime, TaskWaitingOnTimerIsCancelledAndJoined) {
    const auto before = thread_count();
    std::atomic<bool> dropped{false}, fired{false};
    test::Latch waiting;
    auto out = block_on_new_runtime([&] {
        const bool ok = QELTRuntime::current()->spawn([&](asio::io_context& io) {
            auto timer = std::make_shared<asio::steady_timer>(io, 1h);
            auto flag = std::make_shared<DropFlag>(DropFlag{&dropped});
            timer->async_wait([timer, flag, &fired](const std::error_code& ec) {
                if (!ec) fired = true;
            });
            waiting.count_down();
        });
        EXPECT_TRUE(waiting.wait());
        return ok;
    });
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out.value());
    EXPECT_TRUE(dropped);  // the pending wait was destroyed with the loop
    EXPECT_FALSE(fired);
    EXPECT_EQ(thread_count(), before);
}

asio::awaitable<void> sleep_forever(std::shared_ptr<DropFlag> flag) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
    (void)flag;
}

TEST(Runtime, CoroutineTaskIsCancelledAndJoined) {
    const auto before = thread_count();
    std::atomic<bool> dropped{false};
    test::Latch started;
    auto out = block_on_new_runtime([&] {
        const bool ok = QELTRuntime::current()->spawn([&](asio::io_context& io) {
            asio::co_spawn(io, sleep_forever(std::make_shared<DropFlag>(DropFlag{&dropped})), asio::detached);
            started.count_down();
        });
        EXPECT_TRUE(started.wait());
        return ok;
    });
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(dropped);
    EXPECT_EQ(thread_count(), before);
}

// A loopback listener whose accept queue is full: further connects hang.
struct FullListener {
    int fd = -1;
    std::uint16_t port = 0;
    std::vector<int> fillers;

    FullListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        for (int i = 0; i < 8; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(c, F_SETFL, O_NONBLOCK);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(c);
        }
    }
    ~FullListener() {
        for (int c : fillers) ::close(c);
        ::close(fd);
    }
};

TEST(Runtime, TaskInTcpConnectIsCancelledAndJoined) {
    FullListener listener;
    const auto before = thread_count();
    std::atomic<bool> dropped{false};
    test::Latch started;
    auto out = block_on_new_runtime([&] {
        const bool ok = QELTRuntime::current()->spawn([&](asio::io_context& io) {
            auto sock = std::make_shared<asio::ip::tcp::socket>(io);
            auto flag = std::make_shared<DropFlag>(DropFlag{&dropped});
            asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), listener.port);
            sock->async_connect(ep, [sock, flag](const std::error_code&) {});
            started.count_down();
        });
        // The task reaches its connect before the call ends.
        EXPECT_TRUE(started.wait());
        return ok;
    });
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out.value());
    EXPECT_TRUE(dropped);
    EXPECT_EQ(thread_count(), before);
}

TEST(Runtime, NestedCallsRestoreTheOuterRuntime) {
    auto out = block_on_new_runtime([] {
        QELTRuntime* outer = QELTRuntime::current();
        auto inner = block_on_new_runtime([] { return QELTRuntime::current(); });
        return outer != nullptr && inner.value() != outer && QELTRuntime::current() == outer;
    });
    EXPECT_TRUE(out.value());
}

}  // namespace
}  // namespace qelt
