#include "cache/cache_module.hpp"

#include "cache/backends/hybrid_cache.hpp"
#include "cache/backends/memory_cache.hpp"
#include "cache/backends/redis_cache.hpp"
#include "core/log_facade.hpp"

namespace qelt {
namespace {

constexpr std::string_view kCacheTarget = "qelt::cache";

void replace_all(std::string& text, std::string_view secret) {
    if (secret.empty()) return;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
        text.replace(pos, secret.size(), "***");
}

void warn_fallback(std::string_view lead, std::string_view url, const QELTError& err) {
    std::string msg(lead);
    msg += net::mask_redis_url(url);
    msg += "): ";
    msg += mask_redis_password(err.fmt(), url);
    msg += ". Falling back to memory backend";
    facade::log(facade::Level::Warn, kCacheTarget, msg);
}

}  // namespace

std::string mask_redis_password(std::string text, std::string_view redis_url) {
    const auto sep = redis_url.find("://");
    const std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
    const auto at = redis_url.rfind('@');
    if (at == std::string_view::npos || at < start) return text;
    const std::string_view userinfo = redis_url.substr(start, at - start);
    const auto colon = userinfo.find(':');
    // Without a colon the whole user information may be a secret.
    const std::string_view raw = colon == std::string_view::npos ? userinfo : userinfo.substr(colon + 1);
    replace_all(text, raw);
    auto parsed = net::parse_redis_url(redis_url);
    if (parsed.ok() && parsed.value().password) replace_all(text, *parsed.value().password);
    return text;
}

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
