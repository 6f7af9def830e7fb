#include "queue/queue_manager.hpp"

#include <mutex>

#include "queue/backends/amqp_queue.hpp"
#include "queue/backends/memory_queue.hpp"
#include "queue/backends/redis_queue.hpp"

namespace qelt {

namespace {

// The AMQP queue opens a broker connection of its own.
QELTResult<std::shared_ptr<QELTQueue>> make_rabbitmq_queue(const std::string& name, const std::string& uri) {
    auto q = QELTRabbitMQQueue::create(name, uri);
    if (!q) return std::move(q).error();
    return std::shared_ptr<QELTQueue>(std::move(q).value());
}

QELTResult<std::shared_ptr<QELTQueue>> make_redis_queue(const std::string& name, const std::string& url) {
    auto q = QELTRedisQueue::create(name, url);
    if (!q) return std::move(q).error();
    return std::shared_ptr<QELTQueue>(std::move(q).value());
}

}  // namespace

QELTQueueManager::QELTQueueManager(QELTQueueConfig config) : config_(std::move(config)) {
    if (config_.backend_type == QELTQueueBackendType::RabbitMQ || config_.backend_type == QELTQueueBackendType::Redis)
        pool_ = std::make_shared<QueueConnectionPool>(config_.backend_type, config_.connection_string, kPoolMaximum);
}

std::shared_ptr<QELTQueueManager> QELTQueueManager::create(QELTQueueConfig config) {
    return std::shared_ptr<QELTQueueManager>(new QELTQueueManager(std::move(config)));
}

QELTResult<std::shared_ptr<QELTQueue>> QELTQueueManager::create_queue(std::string_view name) {
    std::unique_lock<std::shared_mutex> lock(mutex_);  // held across every wait below
    std::string key(name);
    if (auto it = queues_.find(key); it != queues_.end()) return it->second;
    auto created = create_backend_queue(key);
    if (!created) return created;
    queues_.emplace(std::move(key), created.value());
    return created;
}

QELTResult<std::shared_ptr<QELTQueue>> QELTQueueManager::create_backend_queue(const std::string& name) {
    switch (config_.backend_type) {
        case QELTQueueBackendType::Memory:
            return std::shared_ptr<QELTQueue>(QELTMemoryQueue::create(name));
        case QELTQueueBackendType::Kafka:
            return QELTError::config(std::string(kKafkaDisabledText));
        case QELTQueueBackendType::Redis:
        case QELTQueueBackendType::RabbitMQ:
            break;
    }
    const bool redis = config_.backend_type == QELTQueueBackendType::Redis;
    auto build = [&] {
        return redis ? make_redis_queue(name, config_.connection_string)
                     : make_rabbitmq_queue(name, config_.connection_string);
    };
    if (!pool_) return build();
    auto handle = pool_->get_connection();
    if (!handle) return std::move(handle).error();
    // The pooled connection proves the server answers; the queue opens
    // connections of its own to the same server. A handle of another kind
    // is dropped and the queue built all the same.
    const bool expected_kind = redis ? std::dynamic_pointer_cast<PooledRedisConnection>(handle.value()) != nullptr
                                     : std::dynamic_pointer_cast<PooledAmqpConnection>(handle.value()) != nullptr;
    if (!expected_kind) return build();
    auto queue = build();
    // A failed creation drops the handle rather than returning it.
    if (queue) pool_->return_connection(std::move(handle).value());
    return queue;
}

std::shared_ptr<QELTQueue> QELTQueueManager::get_queue(std::string_view name) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = queues_.find(name);
    return it == queues_.end() ? nullptr : it->second;
}

std::vector<std::string> QELTQueueManager::list_queues() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    std::vector<std::string> names;
    names.reserve(queues_.size());
    for (const auto& [name, queue] : queues_) names.push_back(name);
    return names;
}

QELTStatus QELTQueueManager::delete_queue(std::string_view name) {
    std::unique_lock<std::shared_mutex> lock(mutex_);  // held across the queue's delete
    auto it = queues_.find(name);
    if (it == queues_.end()) return {};
    std::shared_ptr<QELTQueue> queue = std::move(it->second);
    queues_.erase(it);
    return queue->delete_queue();
}

}  // namespace qelt
