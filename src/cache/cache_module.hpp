// The configured entry to the cache: builds the backend its configuration
// names, wraps it in a manager, and keeps the configuration beside it. A
// Redis or hybrid backend that cannot be created is replaced by a memory
// backend after one Warn record (target "qelt::cache"), so building never
// fails because of the backend.
#pragma once

#include <memory>
#include <string>

#include "cache/cache_config.hpp"
#include "cache/cache_manager.hpp"
#include "net/redis_client.hpp"

namespace qelt {

struct QELTCacheModule {
    QELTCacheConfig config;
    std::shared_ptr<QELTCacheManager> cache_manager;  // built once, never replaced

    // Reads only `backend_type` and `redis_url`. Blocks while a Redis-based
    // backend connects (bounded by the client's connect timeout). The warning
    // shows the URL with its password masked, and the error text.
    static QELTCacheModule create(QELTCacheConfig config, net::RedisClientOptions options = {});

    // "Cache manager initialized with backend: " + the configured type's name
    // (the configured one, also after a fall-back).
    std::string status() const;
};

}  // namespace qelt
