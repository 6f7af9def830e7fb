// Two tiers: an in-process memory tier in front of a Redis tier. Reads are
// answered from memory when they can be and otherwise fall through to Redis,
// copying what Redis returns into memory for an hour; writes and removals go
// to memory first, then to Redis. The tiers are never compared.
#pragma once

#include <memory>
#include <string_view>

#include "cache/backends/memory_cache.hpp"
#include "cache/backends/redis_cache.hpp"

namespace qelt {

class QELTHybridCache final : public QELTCache {
public:
    // The time-to-live of a value copied from Redis into memory.
    static constexpr std::uint64_t kPromotionTtlSecs = 3600;

    // Builds an empty memory tier, then the Redis tier; fails exactly when
    // the Redis tier cannot be created, with its error unchanged.
    static QELTResult<std::shared_ptr<QELTHybridCache>> create(std::string_view redis_url,
                                                               net::RedisClientOptions options = {});

    // Any two backends can stand in as tiers (tests put failing ones there).
    QELTHybridCache(std::shared_ptr<QELTCache> memory, std::shared_ptr<QELTCache> redis);

    // Each operation calls the memory tier, then (where needed) the Redis
    // tier; the first error wins, unchanged, and a memory error means Redis
    // is not called. Work done on memory before a Redis error stays done.
    QELTResult<std::optional<std::string>> get(std::string_view key) override;  // never fails
    QELTStatus set(std::string_view key, std::string value, std::optional<std::uint64_t> ttl_seconds) override;
    QELTResult<bool> remove(std::string_view key) override;  // true if either tier removed it
    QELTStatus clear() override;
    // Counts summed (wrapping), avg_hit_rate the plain mean of the two rates.
    QELTCacheStats stats() override;
    QELTResult<std::size_t> cleanup_expired() override;
    bool exists(std::string_view key) override;  // never fails
    // Memory's keys in its order, then Redis's names not already listed.
    QELTResult<std::vector<std::string>> keys() override;
    // The names keys() has listed so far.
    using KeySet = QELTRedisCache::KeySet;

    const std::shared_ptr<QELTCache>& memory_tier() const { return memory_; }
    const std::shared_ptr<QELTCache>& redis_tier() const { return redis_; }

private:
    std::shared_ptr<QELTCache> memory_;
    std::shared_ptr<QELTCache> redis_;
};

}  // namespace qelt
