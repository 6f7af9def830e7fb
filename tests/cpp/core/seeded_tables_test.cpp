// Tables keyed by text from outside the process, filled with keys crafted to
// share one standard-library hash value: under a hash the keys' author
// cannot predict they spread over the buckets like any other keys, where the
// standard hash would chain them all in one bucket and make every look-up a
// walk through all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "cache/backends/hybrid_cache.hpp"
#include "cache/backends/redis_cache.hpp"
#include "config/config.hpp"
#include "core/seeded_hash.hpp"
#include "core/std_hash_collisions.hpp"
#include "gateway/load_balancer.hpp"
#include "gateway/rate_limiter.hpp"
#include "gateway/router.hpp"
#include "observability/metrics_registry.hpp"
#include "queue/backends/amqp_queue.hpp"

namespace qelt {
namespace {

constexpr std::size_t kKeys = 2048;

const std::vector<std::string>& crafted() {
    static const std::vector<std::string> keys = test::std_hash_collisions("crafted:", kKeys);
    return keys;
}

template <class T, class = void>
struct HasMapped : std::false_type {};
template <class T>
struct HasMapped<T, std::void_t<typename T::mapped_type>> : std::true_type {};

template <class V>
V value_for(const std::string& key) {
    if constexpr (std::is_same_v<V, QELTRoute>)
        return QELTRoute("GET", key);
    else
        return V{};
}

// The most keys any one bucket of the table holds once every crafted key is in.
template <class Table>
std::size_t largest_bucket() {
    Table table;
    for (const auto& k : crafted()) {
        if constexpr (HasMapped<Table>::value)
            table.emplace(typename Table::key_type(k), value_for<typename Table::mapped_type>(k));
        else
            table.emplace(typename Table::key_type(k));
    }
    EXPECT_EQ(table.size(), kKeys);
    std::size_t most = 0;
    for (std::size_t b = 0; b < table.bucket_count(); ++b) most = std::max(most, table.bucket_size(b));
    return most;
}

TEST(SeededTables, CraftedKeysCollideUnderTheStandardHash) {
    const std::hash<std::string> standard;
    ASSERT_EQ(crafted().size(), kKeys);
    for (const auto& k : crafted()) ASSERT_EQ(standard(k), standard(crafted()[0])) << k;
    EXPECT_EQ(largest_bucket<std::unordered_set<std::string>>(), kKeys);
}

TEST(SeededTables, CraftedKeysSpreadInEveryTableKeyedByOutsideText) {
    struct Case {
        const char* table;
        std::function<std::size_t()> largest;
    };
    const Case cases[] = {
        {"QELTSeededMap", largest_bucket<QELTSeededMap<int>>},
        {"QELTSeededMultimap", largest_bucket<QELTSeededMultimap<std::uint64_t>>},
        {"QELTSeededSet", largest_bucket<QELTSeededSet>},
        {"QELTSeededViewMap", largest_bucket<QELTSeededViewMap<std::size_t>>},
        {"QELTSeededViewSet", largest_bucket<QELTSeededViewSet>},
        {"Redis cache keys()", largest_bucket<QELTRedisCache::KeySet>},
        {"hybrid cache keys()", largest_bucket<QELTHybridCache::KeySet>},
        {"AMQP consumer's id index", largest_bucket<QELTRabbitMQQueue::ConsumerIdIndex>},
        {"configuration store", largest_bucket<QELTConfig::Map>},
        {"gateway route cache", largest_bucket<QELTRouter::RouteCache>},
        {"load balancer statistics", largest_bucket<QELTLoadBalancer::StatsMap>},
        {"rate limiter buckets", largest_bucket<QELTRateLimiter::BucketMap>},
        {"metrics registry", largest_bucket<QELTMetricsRegistry::Map>},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        // About one key per bucket: a few share one by chance, never dozens.
        EXPECT_LE(c.largest(), 32u);
    }
}

}  // namespace
}  // namespace qelt
