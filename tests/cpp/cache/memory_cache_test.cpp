#include "cache/backends/memory_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "cache/fake_cache.hpp"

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
