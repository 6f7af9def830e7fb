#include "queue/queue_connection_pool.hpp"

#include "net/amqp_connection.hpp"
#include "net/redis_client.hpp"

namespace qelt {

namespace {

QELTResult<PooledConnection> open_redis(const std::string& url) {
    auto client = net::RedisClient::connect(url);
    if (!client.ok()) return QELTError::redis(client.failure().text);
    return PooledConnection(std::make_shared<PooledRedisConnection>(std::move(client).value()));
}

// Every live pool, for the exit hook. Never destroyed, so a pool that lives
// in a static can still unregister.
struct PoolRegistry {
    net::ChildSafeMutex mutex;
    std::vector<QueueConnectionPool*> pools;
};

PoolRegistry& pool_registry() {
    static auto* r = new PoolRegistry;
    return *r;
}

QELTResult<PooledConnection> open_amqp(const std::string& uri) {
    auto connection = net::AmqpConnection::open(uri);
    if (!connection) return QELTError::other("RabbitMQ error: " + connection.error().text());
    return PooledConnection(std::make_shared<PooledAmqpConnection>(std::move(connection).value()));
}

}  // namespace

QueueConnectionPool::QueueConnectionPool(QELTQueueBackendType backend_type, std::string connection_string,
                                         std::size_t max_connections)
    : backend_type_(backend_type), connection_string_(std::move(connection_string)), max_connections_(max_connections) {
    auto& r = pool_registry();
    std::lock_guard lock(r.mutex);
    r.pools.push_back(this);
}

QueueConnectionPool::~QueueConnectionPool() {
    auto& r = pool_registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.pools, this);
}

QELTResult<PooledConnection> QueueConnectionPool::get_connection() {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
        PooledConnection c = std::move(idle_.back());
        idle_.pop_back();
        return c;
    }
    if (max_connections_ == 0) return QELTError::other("Connection pool exhausted");
    // Still under the lock: connections are made one at a time per pool.
    return create_connection();
}

void QueueConnectionPool::return_connection(PooledConnection connection) {
    std::unique_lock lock(mutex_);
    if (!exiting_ && idle_.size() < max_connections_) {
        idle_.push_back(std::move(connection));
        return;
    }
    lock.unlock();
    // Dropped outside the lock: closing a connection may wait for its server.
    connection.reset();
}

std::size_t QueueConnectionPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

QELTResult<PooledConnection> QueueConnectionPool::create_connection() {
    switch (backend_type_) {
        case QELTQueueBackendType::Memory:
            return PooledConnection(std::make_shared<PooledPlaceholder>());
        case QELTQueueBackendType::RabbitMQ:
            return open_amqp(connection_string_);
        case QELTQueueBackendType::Kafka:
            return QELTError::config(std::string(kKafkaDisabledText));
        case QELTQueueBackendType::Redis:
            return open_redis(connection_string_);
    }
    return QELTError::config(std::string(kKafkaDisabledText));
}

void close_idle_queue_connections_at_exit() {
    std::vector<PooledConnection> released;
    {
        auto& r = pool_registry();
        std::lock_guard registry_lock(r.mutex);  // keeps every listed pool alive
        for (QueueConnectionPool* pool : r.pools) {
            std::lock_guard pool_lock(pool->mutex_);
            pool->exiting_ = true;
            for (auto& c : pool->idle_) released.push_back(std::move(c));
            pool->idle_.clear();
        }
    }
    // Closed here, outside every lock, and one at a time.
    released.clear();
}

}  // namespace qelt
