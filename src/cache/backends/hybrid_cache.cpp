#include "cache/backends/hybrid_cache.hpp"

#include <string>

namespace qelt {

QELTResult<std::shared_ptr<QELTHybridCache>> QELTHybridCache::create(std::string_view redis_url,
                                                                     net::RedisClientOptions options) {
    auto memory = std::make_shared<QELTMemoryCache>();
    auto redis = QELTRedisCache::create(redis_url, options);
    if (!redis.ok()) return std::move(redis).error();
    return std::make_shared<QELTHybridCache>(std::move(memory), std::move(redis).value());
}

QELTHybridCache::QELTHybridCache(std::shared_ptr<QELTCache> memory, std::shared_ptr<QELTCache> redis)
    : memory_(std::move(memory)), redis_(std::move(redis)) {}

QELTResult<std::optional<std::string>> QELTHybridCache::get(std::string_view key) {
    auto local = memory_->get(key);
    if (local.ok() && local.value()) return local;
    auto remote = redis_->get(key);
    if (!remote.ok() || !remote.value()) return std::optional<std::string>{};
    // The copy lives an hour whatever the key's lifetime on the server; a
    // failed copy only costs a later round trip.
    (void)memory_->set(key, *remote.value(), kPromotionTtlSecs);
    return remote;
}

QELTStatus QELTHybridCache::set(std::string_view key, std::string value, std::optional<std::uint64_t> ttl_seconds) {
    auto local = memory_->set(key, value, ttl_seconds);
    if (!local.ok()) return local;
    return redis_->set(key, std::move(value), ttl_seconds);
}

QELTResult<bool> QELTHybridCache::remove(std::string_view key) {
    auto local = memory_->remove(key);
    if (!local.ok()) return local;
    auto remote = redis_->remove(key);
    if (!remote.ok()) return remote;
    return local.value() || remote.value();
}

QELTStatus QELTHybridCache::clear() {
    auto local = memory_->clear();
    if (!local.ok()) return local;
    return redis_->clear();
}

QELTCacheStats QELTHybridCache::stats() {
    const QELTCacheStats m = memory_->stats();
    const QELTCacheStats r = redis_->stats();
    QELTCacheStats out;
    // Unsigned sums wrap, as documented for these combined figures.
    out.hits = m.hits + r.hits;
    out.misses = m.misses + r.misses;
    out.entries = m.entries + r.entries;
    out.memory_usage_bytes = m.memory_usage_bytes + r.memory_usage_bytes;
    out.hit_count = m.hit_count + r.hit_count;
    out.miss_count = m.miss_count + r.miss_count;
    out.eviction_count = m.eviction_count + r.eviction_count;
    out.avg_hit_rate = (m.avg_hit_rate + r.avg_hit_rate) * 0.5;
    return out;
}

QELTResult<std::size_t> QELTHybridCache::cleanup_expired() {
    auto local = memory_->cleanup_expired();
    if (!local.ok()) return local;
    auto remote = redis_->cleanup_expired();
    if (!remote.ok()) return remote;
    return local.value() + remote.value();
}

bool QELTHybridCache::exists(std::string_view key) { return memory_->exists(key) || redis_->exists(key); }

QELTResult<std::vector<std::string>> QELTHybridCache::keys() {
    auto local = memory_->keys();
    if (!local.ok()) return local;
    auto remote = redis_->keys();
    if (!remote.ok()) return remote;
    std::vector<std::string> out = std::move(local).value();
    KeySet listed(out.begin(), out.end());
    for (auto& name : remote.value()) {
        if (listed.insert(name).second) out.push_back(std::move(name));
    }
    return out;
}

}  // namespace qelt
