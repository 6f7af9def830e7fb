#include "queue/queue_connection_pool.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "net/amqp_connection.hpp"
#include "net/amqp_test_support.hpp"
#include "net/redis_client.hpp"
#include "support/fork_child.hpp"
#include "support/redis_server.hpp"

namespace qelt {
namespace {

PooledConnection get(QueueConnectionPool& pool) {
    auto r = pool.get_connection();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().fmt());
    return r.ok() ? std::move(r).value() : nullptr;
}

TEST(QueueConnectionPool, IdleHandlesComeBackLastInFirstOut) {
    QueueConnectionPool pool(QELTQueueBackendType::Memory, "memory://localhost", 10);
    auto a = get(pool);
    auto b = get(pool);
    ASSERT_NE(a, b);
    EXPECT_TRUE(std::dynamic_pointer_cast<PooledPlaceholder>(a));
    pool.return_connection(a);
    pool.return_connection(b);
    EXPECT_EQ(pool.idle_count(), 2u);
    EXPECT_EQ(get(pool), b);
    EXPECT_EQ(get(pool), a);
    auto fresh = get(pool);
    EXPECT_NE(fresh, a);
    EXPECT_NE(fresh, b);
}

TEST(QueueConnectionPool, MaximumZeroIsExhausted) {
    QueueConnectionPool pool(QELTQueueBackendType::Memory, "memory://localhost", 0);
    auto r = pool.get_connection();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), QELTErrorKind::Other);
    EXPECT_EQ(r.error().fmt(), "Connection pool exhausted");
    pool.return_connection(std::make_shared<PooledPlaceholder>());
    EXPECT_EQ(pool.idle_count(), 0u);
    EXPECT_FALSE(pool.get_connection().ok());
}

TEST(QueueConnectionPool, OnlyTheIdleListIsBounded) {
    QueueConnectionPool pool(QELTQueueBackendType::Memory, "memory://localhost", 10);
    std::vector<PooledConnection> out;
    for (int i = 0; i < 11; ++i) out.push_back(get(pool));  // the 11th is made all the same
    std::set<PooledConnection> distinct(out.begin(), out.end());
    EXPECT_EQ(distinct.size(), 11u);
    for (auto& h : out) pool.return_connection(h);
    EXPECT_EQ(pool.idle_count(), 10u);  // the 11th returned is dropped
    EXPECT_EQ(get(pool), out[9]);
}

TEST(QueueConnectionPool, KafkaFailsOnlyWhileNothingIsIdle) {
    QueueConnectionPool pool(QELTQueueBackendType::Kafka, "kafka://x", 10);
    auto r = pool.get_connection();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt(),
              "Configuration error: Kafka support is disabled. Enable the 'kafka' feature to use Kafka backend.");
    auto h = std::make_shared<PooledPlaceholder>();  // a handle of another kind is kept as it is
    pool.return_connection(h);
    EXPECT_EQ(get(pool), h);
}

TEST(QueueConnectionPool, RejectedRedisUrlFailsBeforeAnyTraffic) {
    for (const char* bad : {"memory://localhost", "redis://host:99999", "amqp://guest@x"}) {
        QueueConnectionPool pool(QELTQueueBackendType::Redis, bad, 10);
        auto r = pool.get_connection();
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().kind(), QELTErrorKind::RedisError) << bad;
        EXPECT_NE(r.error().fmt().find("invalid URL"), std::string::npos) << r.error().fmt();
        EXPECT_EQ(pool.idle_count(), 0u);
    }
}

TEST(QueueConnectionPool, FailedCreationLeavesTheStackAndTriesAgain) {
    test::PrivateRedis server;  // not started yet: nothing listens on its port
    QueueConnectionPool pool(QELTQueueBackendType::Redis, server.url(), 10);
    auto r = pool.get_connection();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), QELTErrorKind::RedisError);
    EXPECT_EQ(pool.idle_count(), 0u);
    ASSERT_TRUE(server.start());
    auto h = get(pool);
    auto redis = std::dynamic_pointer_cast<PooledRedisConnection>(h);
    ASSERT_TRUE(redis);
    auto pong = redis->client->command({"PING"});
    ASSERT_TRUE(pong.ok());
    EXPECT_EQ(pong.value().text, "PONG");
    pool.return_connection(h);
    EXPECT_EQ(pool.idle_count(), 1u);
}

TEST(QueueConnectionPool, RabbitMqFailureCarriesItsPrefix) {
    QueueConnectionPool pool(QELTQueueBackendType::RabbitMQ, "amqp://127.0.0.1:1/%2f", 10);
    auto r = pool.get_connection();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), QELTErrorKind::Other);
    EXPECT_EQ(r.error().fmt().rfind("RabbitMQ error: ", 0), 0u) << r.error().fmt();
    EXPECT_EQ(pool.idle_count(), 0u);
}

TEST(QueueConnectionPool, RabbitMqHandsOutABrokerConnection) {
    QELT_REQUIRE_AMQP();
    QueueConnectionPool pool(QELTQueueBackendType::RabbitMQ, test::amqp_url(), 10);
    auto h = get(pool);
    ASSERT_TRUE(std::dynamic_pointer_cast<PooledAmqpConnection>(h));
    EXPECT_FALSE(std::dynamic_pointer_cast<PooledRedisConnection>(h));
    pool.return_connection(h);
    EXPECT_EQ(get(pool), h);
}

TEST(QueueConnectionPool, ExitClosesIdleConnectionsAndKeepsNoneAfter) {
    QELT_REQUIRE_AMQP();
    const auto threads = test::thread_count();
    const auto fds = test::fd_count();
    // Stands for a pool whose holder outlives the interpreter.
    auto pool = std::make_shared<QueueConnectionPool>(QELTQueueBackendType::RabbitMQ, test::amqp_url(), 10);
    auto held = get(*pool);  // handed out: not the pool's to close
    ASSERT_TRUE(held);
    pool->return_connection(get(*pool));
    ASSERT_EQ(pool->idle_count(), 1u);
    EXPECT_EQ(test::thread_count(), threads + 2);

    close_idle_queue_connections_at_exit();
    EXPECT_EQ(pool->idle_count(), 0u);
    EXPECT_EQ(test::thread_count(), threads + 1);  // the idle one's I/O thread is joined
    auto conn = std::dynamic_pointer_cast<PooledAmqpConnection>(held);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->connection->is_open());

    // Still usable, but nothing is kept idle any more.
    pool->return_connection(std::move(held));
    EXPECT_EQ(pool->idle_count(), 0u);
    auto fresh = get(*pool);
    ASSERT_TRUE(fresh);
    pool->return_connection(std::move(fresh));
    EXPECT_EQ(pool->idle_count(), 0u);
    conn.reset();
    EXPECT_EQ(test::thread_count(), threads);
    EXPECT_EQ(test::fd_count(), fds);
}

// A process forked while another thread is inside the pool (here, waiting
// for a broker that never answers) gets a pool it can use.
TEST(QueueConnectionPool, AChildForkedDuringAConnectUsesItsPool) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // connects succeed; nobody ever answers
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string url = "amqp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/%2f";

    QueueConnectionPool pool(QELTQueueBackendType::RabbitMQ, url, 10);
    std::thread connecting([&] { (void)pool.get_connection(); });
    // Its connection waiting on the listener means it is inside the pool's lock.
    pollfd pending{listener, POLLIN, 0};
    if (::poll(&pending, 1, 5000) != 1) {
        connecting.join();
        ::close(listener);
        FAIL() << "the connect never reached the listener";
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const bool ok = pool.idle_count() == 0;
        close_idle_queue_connections_at_exit();
        _exit(ok ? 0 : 1);
    }
    EXPECT_EQ(test::child_exit_status(pid), 0);
    connecting.join();
    ::close(listener);
}

}  // namespace
}  // namespace qelt
