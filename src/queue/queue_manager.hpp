// The registry of the named queues of one queue configuration: a queue is
// created on the configured backend the first time its name is asked for,
// and the same queue is handed back for that name until it is deleted.
//
// Creation and deletion hold the registry's write lock across every wait
// (the pool, the backend's constructor, a queue's delete), so two concurrent
// creations of one name give one queue. For the Redis and RabbitMQ backends
// the manager holds a connection pool (maximum 10) from which it takes a
// connection while it builds a queue; each queue then talks to the server
// its configuration names over connections of its own.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/seeded_hash.hpp"
#include "queue/queue.hpp"
#include "queue/queue_config.hpp"
#include "queue/queue_connection_pool.hpp"

namespace qelt {

class QELTQueueManager {
public:
    // Reads only the configuration's backend type and connection string.
    // Connects nowhere and cannot fail.
    static std::shared_ptr<QELTQueueManager> create(QELTQueueConfig config);

    // The queue registered under `name`, created on the backend when there
    // is none. A failure leaves the registry as it was.
    QELTResult<std::shared_ptr<QELTQueue>> create_queue(std::string_view name);
    std::shared_ptr<QELTQueue> get_queue(std::string_view name) const;
    // The registered names, in no fixed order.
    std::vector<std::string> list_queues() const;
    // Removes the entry and runs the queue's delete, returning its outcome;
    // the entry stays removed either way. An unknown name is no error.
    QELTStatus delete_queue(std::string_view name);

    const QELTQueueConfig& config() const { return config_; }
    // Present for the Redis and RabbitMQ backends only.
    const std::shared_ptr<QueueConnectionPool>& connection_pool() const { return pool_; }

    // The pool's fixed maximum, whatever `max_connections` says.
    static constexpr std::size_t kPoolMaximum = 10;

private:
    explicit QELTQueueManager(QELTQueueConfig config);
    QELTResult<std::shared_ptr<QELTQueue>> create_backend_queue(const std::string& name);

    QELTQueueConfig config_;
    std::shared_ptr<QueueConnectionPool> pool_;
    mutable std::shared_mutex mutex_;
    // Keyed by callers' names, under a key of this manager's own.
    QELTSeededMap<std::shared_ptr<QELTQueue>> queues_{0, QELTSeededHash::with_fresh_key()};
};

}  // namespace qelt
