#include "cache/cache_module.hpp"

#include "cache/backends/hybrid_cache.hpp"
#include "cache/backends/memory_cache.hpp"
#include "cache/backends/redis_cache.hpp"
#include "core/log_facade.hpp"

namespace qelt {
namespace {

constexpr std::string_view kCacheTarget = "qelt::cache";

void warn_fallback(std::string_view lead, std::string_view url, const QELTError& err) {
    std::string msg(lead);
    msg += net::mask_redis_url(url);
    msg += "): ";
    // The client's texts never hold the URL or its password, so only the URL
    // itself is masked: masking the password wherever its characters occur
    // would garble the rest of the text when the password is short.
    msg += err.fmt();
    msg += ". Falling back to memory backend";
    facade::log(facade::Level::Warn, kCacheTarget, msg);
}

}  // namespace

QELTCacheModule QELTCacheModule::create(QELTCacheConfig config, net::RedisClientOptions options) {
    std::shared_ptr<QELTCache> backend;
    switch (config.backend_type) {
        case QELTCacheBackendType::Memory:
            break;
        case QELTCacheBackendType::Redis: {
            auto redis = QELTRedisCache::create(config.redis_url, options);
            if (redis.ok())
                backend = std::move(redis).value();
            else
                warn_fallback("Failed to create Redis cache (", config.redis_url, redis.error());
            break;
        }
        case QELTCacheBackendType::Hybrid: {
            auto hybrid = QELTHybridCache::create(config.redis_url, options);
            if (hybrid.ok())
                backend = std::move(hybrid).value();
            else
                warn_fallback("Failed to create hybrid cache backend (Redis URL: ", config.redis_url, hybrid.error());
            break;
        }
    }
    if (!backend) backend = std::make_shared<QELTMemoryCache>();
    auto manager = std::make_shared<QELTCacheManager>(std::move(backend));
    return QELTCacheModule{std::move(config), std::move(manager)};
}

std::string QELTCacheModule::status() const {
    return std::string("Cache manager initialized with backend: ") + backend_type_name(config.backend_type);
}

}  // namespace qelt
