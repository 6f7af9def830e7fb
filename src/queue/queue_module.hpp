// The queue component's entry point: a queue manager on a configuration.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "queue/queue_config.hpp"
#include "queue/queue_manager.hpp"

namespace qelt {

struct QELTQueueModule {
    std::shared_ptr<QELTQueueManager> manager;

    // The manager on `config`; it cannot fail today, the result leaves room
    // for a backend whose construction can.
    static QELTResult<QELTQueueModule> create(QELTQueueConfig config);
    // QELTQueueConfig's defaults (the in-process backend) with a producer
    // time-out of 30000 ms.
    static QELTQueueConfig default_config();
};

}  // namespace qelt
