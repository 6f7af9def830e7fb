#include "cache/backends/memory_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "cache/fake_cache.hpp"
#include "core/predicted_ids.hpp"
#include "core/seeded_hash.hpp"
#include "core/uuid.hpp"

namespace qelt {
namespace {

using test::sorted_keys;

using Opt = std::optional<std::string>;

bool all_but_reads_zero(const QELTCacheStats& s) {
    return s.entries == 0 && s.memory_usage_bytes == 0 && s.avg_hit_rate == 0.0 && s.hit_count == 0 &&
           s.miss_count == 0 && s.eviction_count == 0;
}

TEST(MemoryCache, FreshBackendIsEmpty) {
    QELTMemoryCache m;
    EXPECT_TRUE(m.keys().value().empty());
    const auto s = m.stats();
    EXPECT_EQ(s.hits, 0u);
    EXPECT_EQ(s.misses, 0u);
    EXPECT_TRUE(all_but_reads_zero(s));
}

TEST(MemoryCache, CountsOnlyHitsAndMisses) {
    QELTMemoryCache m;
    ASSERT_TRUE(m.set("a", "1", std::nullopt).ok());
    ASSERT_TRUE(m.set("b", "2", 60).ok());
    EXPECT_EQ(m.get("a").value(), Opt("1"));
    EXPECT_EQ(m.get("b").value(), Opt("2"));
    EXPECT_EQ(m.get("c").value(), std::nullopt);
    EXPECT_TRUE(m.exists("b"));  // a presence test counts nothing
    auto s = m.stats();
    EXPECT_EQ(s.hits, 2u);
    EXPECT_EQ(s.misses, 1u);
    EXPECT_TRUE(all_but_reads_zero(s));

    ASSERT_TRUE(m.clear().ok());
    EXPECT_TRUE(m.keys().value().empty());
    s = m.stats();
    EXPECT_EQ(s.hits, 2u);  // clear keeps the counters
    EXPECT_EQ(s.misses, 1u);
}

TEST(MemoryCache, ZeroTtlReadsAsMissAndIsRemoved) {
    QELTMemoryCache m;
    ASSERT_TRUE(m.set("k", "v", 0).ok());
    EXPECT_EQ(m.keys().value(), std::vector<std::string>{"k"});  // listed until something removes it
    EXPECT_EQ(m.get("k").value(), std::nullopt);
    EXPECT_EQ(m.stats().misses, 1u);
    EXPECT_TRUE(m.keys().value().empty());

    ASSERT_TRUE(m.set("e", "v", 0).ok());
    EXPECT_FALSE(m.exists("e"));
    EXPECT_TRUE(m.keys().value().empty());
}

TEST(MemoryCache, DeleteReportsExpiredEntriesToo) {
    QELTMemoryCache m;
    ASSERT_TRUE(m.set("k", "v", 0).ok());
    EXPECT_TRUE(m.remove("k").value());
    EXPECT_FALSE(m.remove("k").value());
}

TEST(MemoryCache, CleanupRemovesOnlyExpired) {
    QELTMemoryCache m;
    ASSERT_TRUE(m.set("forever", "v", std::nullopt).ok());
    ASSERT_TRUE(m.set("later", "v", 3600).ok());
    EXPECT_EQ(m.cleanup_expired().value(), 0u);
    ASSERT_TRUE(m.set("gone1", "v", 0).ok());
    ASSERT_TRUE(m.set("gone2", "v", 0).ok());
    EXPECT_EQ(m.cleanup_expired().value(), 2u);
    EXPECT_EQ(sorted_keys(m), (std::vector<std::string>{"forever", "later"}));
    EXPECT_EQ(m.cleanup_expired().value(), 0u);
    EXPECT_EQ(m.stats().eviction_count, 0u);
}

TEST(MemoryCache, SetWithoutTtlMakesKeyPermanent) {
    QELTMemoryCache m;
    ASSERT_TRUE(m.set("k", "old", 0).ok());
    ASSERT_TRUE(m.set("k", "new", std::nullopt).ok());
    EXPECT_EQ(m.get("k").value(), Opt("new"));
    EXPECT_EQ(m.cleanup_expired().value(), 0u);
    EXPECT_EQ(m.keys().value().size(), 1u);
}

TEST(MemoryCache, KeysAreExactBytes) {
    QELTMemoryCache m;
    ASSERT_TRUE(m.set("", "empty", std::nullopt).ok());
    ASSERT_TRUE(m.set("K", "upper", std::nullopt).ok());
    ASSERT_TRUE(m.set(std::string("a\0b", 3), "nul", std::nullopt).ok());
    EXPECT_EQ(m.get("").value(), Opt("empty"));
    EXPECT_EQ(m.get("k").value(), std::nullopt);
    EXPECT_EQ(m.get(std::string("a\0b", 3)).value(), Opt("nul"));
    EXPECT_EQ(m.get("a").value(), std::nullopt);
    EXPECT_EQ(m.keys().value().size(), 3u);
}

TEST(MemoryCache, ManyKeysAcrossShards) {
    QELTMemoryCache m;
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(m.set("key" + std::to_string(i), std::to_string(i), std::nullopt).ok());
    EXPECT_EQ(m.keys().value().size(), 2000u);
    for (int i = 0; i < 2000; i += 97) EXPECT_EQ(m.get("key" + std::to_string(i)).value(), Opt(std::to_string(i)));
    EXPECT_EQ(m.delete_by_pattern("^key1").value(), 1111u);  // key1, key10-19, key100-199, key1000-1999
}

// Lazy removal races with writers of the same key: an expiry test that saw the
// old entry must never remove the fresh one stored meanwhile.
// A listing walks the shards in order, and a key's shard is the top four
// bits of its hash, so a listing of many keys tells a guessed hash key that
// puts them in that order (almost surely the cache's) from any other.
bool orders_listing(std::uint64_t k0, std::uint64_t k1, const std::vector<std::string>& listing) {
    const QELTSeededHash guess(k0, k1);
    std::size_t shard = 0;
    for (const auto& key : listing) {
        const std::size_t s = guess(key) >> 60;
        if (s < shard) return false;
        shard = s;
    }
    return true;
}

// Whoever has seen five of a thread's ids knows every draw the thread's id
// generator made before them and will make after (PredictedIds): a cache
// made on that thread must not be keyed by any of them, nor draw from it.
TEST(MemoryCache, KeyIsNotTheIdGeneratorsDraws) {
    std::thread([] {
        QELTMemoryCache before;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < test::PredictedIds::kIdsNeeded; ++i) ids.push_back(new_uuid_v4());
        const auto predicted = test::PredictedIds::from_ids(ids);
        ASSERT_TRUE(predicted) << "the ids no longer come from the generator PredictedIds rebuilds";
        QELTMemoryCache after;
        const std::int64_t next = 2 * test::PredictedIds::kIdsNeeded;
        EXPECT_EQ(new_uuid_v4(), predicted->id_at(next));
        const auto draws = predicted->draws(-256, 256 + next + 2);
        for (QELTMemoryCache* cache : {&before, &after}) {
            for (int i = 0; i < 64; ++i) ASSERT_TRUE(cache->set("key-" + std::to_string(i), "v", std::nullopt).ok());
            const auto listing = cache->keys().value();
            for (std::size_t i = 0; i + 1 < draws.size(); ++i) {
                EXPECT_FALSE(orders_listing(draws[i], draws[i + 1], listing)) << "draw " << i;
                EXPECT_FALSE(orders_listing(draws[i + 1], draws[i], listing)) << "draw " << i;
            }
        }
    }).join();
}

TEST(MemoryCacheStress, ConcurrentExpiryNeverDeletesAFreshValue) {
    QELTMemoryCache m;
    constexpr int kWriters = 4;
    constexpr int kRounds = 20000;
    std::atomic<bool> stop{false};
    std::atomic<int> lost{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            while (!stop.load(std::memory_order_relaxed)) {
                for (int w = 0; w < kWriters; ++w) {
                    const std::string key = "k" + std::to_string(w);
                    switch (r) {
                        case 0:
                            (void)m.get(key);
                            break;
                        case 1:
                            (void)m.exists(key);
                            break;
                        default:
                            (void)m.cleanup_expired();
                            break;
                    }
                }
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            const std::string key = "k" + std::to_string(w);
            for (int i = 0; i < kRounds; ++i) {
                (void)m.set(key, "stale", 0);
                (void)m.set(key, "fresh" + std::to_string(i), std::nullopt);
                // Only this thread writes the key, and others remove only expired entries.
                auto got = m.get(key).value();
                if (got != Opt("fresh" + std::to_string(i))) lost.fetch_add(1);
            }
        });
    }
    for (auto& t : writers) t.join();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(m.keys().value().size(), static_cast<std::size_t>(kWriters));
}

}  // namespace
}  // namespace qelt
