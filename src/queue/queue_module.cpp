#include "queue/queue_module.hpp"

namespace qelt {

QELTResult<QELTQueueModule> QELTQueueModule::create(QELTQueueConfig config) {
    return QELTQueueModule{QELTQueueManager::create(std::move(config))};
}

QELTQueueConfig QELTQueueModule::default_config() {
    QELTQueueConfig c;
    c.producer_timeout_ms = 30000;
    return c;
}

}  // namespace qelt
