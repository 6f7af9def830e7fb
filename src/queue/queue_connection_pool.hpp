// Idle server connections of one queue backend, kept as a stack so the queue
// manager can take one while it builds a queue and give it back afterwards.
//
// The pool makes a connection when none is idle and bounds only the idle
// list: handles it has handed out are not counted. It never checks, refreshes
// or closes what it holds; a handle comes back out exactly as it went in.
// The one exception is process exit: close_idle_queue_connections_at_exit()
// lets go of every idle handle, so no pooled connection (an AMQP connection
// has an I/O thread) is still running when the process winds down. A forked
// child finds the pool unlocked even when a parent thread was making a
// connection at the time; what the pool holds is of no use to the child,
// whose AMQP calls fail at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "net/child_reset.hpp"
#include "queue/queue_config.hpp"

namespace qelt {

namespace net {
class RedisClient;
class AmqpConnection;
}  // namespace net

// One pooled connection object; a holder tells the kind by a run-time test
// (std::dynamic_pointer_cast) and recovers the object.
class PooledObject {
public:
    virtual ~PooledObject() = default;
};

// Shared, thread-safe, type-erased handle.
using PooledConnection = std::shared_ptr<PooledObject>;

// A connected Redis client (Redis backend).
class PooledRedisConnection final : public PooledObject {
public:
    explicit PooledRedisConnection(std::shared_ptr<net::RedisClient> c) : client(std::move(c)) {}
    std::shared_ptr<net::RedisClient> client;
};

// An open AMQP connection (RabbitMQ backend).
class PooledAmqpConnection final : public PooledObject {
public:
    explicit PooledAmqpConnection(std::shared_ptr<net::AmqpConnection> c) : connection(std::move(c)) {}
    std::shared_ptr<net::AmqpConnection> connection;
};

// Stands in for a connection where there is no server (in-process backend).
class PooledPlaceholder final : public PooledObject {};

inline constexpr std::string_view kKafkaDisabledText =
    "Kafka support is disabled. Enable the 'kafka' feature to use Kafka backend.";

class QueueConnectionPool {
public:
    // An empty pool; connects nowhere. A maximum of 0 disables it.
    QueueConnectionPool(QELTQueueBackendType backend_type, std::string connection_string, std::size_t max_connections);
    ~QueueConnectionPool();
    QueueConnectionPool(const QueueConnectionPool&) = delete;
    QueueConnectionPool& operator=(const QueueConnectionPool&) = delete;

    // The most recently returned idle handle, or a new connection when none
    // is idle: "Connection pool exhausted" (Other) with a maximum of 0; for
    // Redis a RedisError (a rejected URL fails before any traffic); for
    // RabbitMQ "RabbitMQ error: ..." (Other); for Kafka a Configuration
    // error. New connections are made one at a time, under the pool's lock;
    // a failure leaves the idle list as it was.
    QELTResult<PooledConnection> get_connection();
    // Keeps the handle while fewer than the maximum are idle, else drops it
    // (and always once the process is exiting).
    void return_connection(PooledConnection connection);

    QELTQueueBackendType backend_type() const { return backend_type_; }
    std::size_t max_connections() const { return max_connections_; }
    std::size_t idle_count() const;

private:
    friend void close_idle_queue_connections_at_exit();
    QELTResult<PooledConnection> create_connection();

    QELTQueueBackendType backend_type_;
    std::string connection_string_;
    std::size_t max_connections_;
    // Held while a connection is made: a forked child must find it free.
    mutable net::ChildSafeMutex mutex_;
    std::vector<PooledConnection> idle_;  // back: the most recently returned
    bool exiting_ = false;                // idle handles are no longer kept
};

// Lets go of the idle handles of every live pool and keeps none returned
// later; a connection nothing else holds is closed (an AMQP connection's I/O
// thread joined) before this returns. Called from the interpreter's exit
// hook; may wait for the servers' replies to the close.
void close_idle_queue_connections_at_exit();

}  // namespace qelt
