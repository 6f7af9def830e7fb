#include "cache/backends/hybrid_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_cache.hpp"
#include "support/redis_server.hpp"
#include "support/refusing_port.hpp"

namespace qelt {
namespace {

using namespace std::chrono_literals;

constexpr int kHybridDb = 12;

class HybridCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto env = test::redis_test_url();
        if (!env) QELT_SERVER_NOT_CONFIGURED("QELT_TEST_REDIS_URL");
        auto h = QELTHybridCache::create(test::with_database(*env, kHybridDb));
        ASSERT_TRUE(h.ok()) << "cannot reach the test server: " << h.error().fmt();
        hybrid = h.value();
        memory = std::dynamic_pointer_cast<QELTMemoryCache>(hybrid->memory_tier());
        redis = std::dynamic_pointer_cast<QELTRedisCache>(hybrid->redis_tier());
        ASSERT_TRUE(memory && redis);
        ASSERT_TRUE(redis->client()->command({"FLUSHDB"}).ok());
    }

    std::shared_ptr<QELTHybridCache> hybrid;
    std::shared_ptr<QELTMemoryCache> memory;
    std::shared_ptr<QELTRedisCache> redis;
};

TEST_F(HybridCacheTest, ValueFromRedisIsPromotedForAnHour) {
    ASSERT_TRUE(redis->set("qelt:cache:p", "from-redis", 5).ok());
    const std::uint64_t before = cache_now();
    auto first = hybrid->get("qelt:cache:p");
    const std::uint64_t after = cache_now();
    ASSERT_TRUE(first.ok() && first.value());
    EXPECT_EQ(*first.value(), "from-redis");

    auto entry = memory->peek("qelt:cache:p");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value, "from-redis");
    ASSERT_TRUE(entry->expires_at);
    EXPECT_GE(*entry->expires_at, before + 3600);
    EXPECT_LE(*entry->expires_at, after + 3600);

    // The second read is answered by memory: Redis counts no further read.
    const auto redis_before = redis->stats();
    EXPECT_EQ(*hybrid->get("qelt:cache:p").value(), "from-redis");
    const auto redis_after = redis->stats();
    EXPECT_EQ(redis_after.hits, redis_before.hits);
    EXPECT_EQ(redis_after.misses, redis_before.misses);
    EXPECT_EQ(memory->stats().hits, 1u);
    EXPECT_EQ(memory->stats().misses, 1u);
}

TEST_F(HybridCacheTest, ReadsPreferMemoryAndCountInBothTiers) {
    ASSERT_TRUE(memory->set("k", "mem", std::nullopt).ok());
    ASSERT_TRUE(redis->set("k", "red", std::nullopt).ok());
    EXPECT_EQ(*hybrid->get("k").value(), "mem");

    EXPECT_FALSE(hybrid->get("absent").value());
    auto st = hybrid->stats();
    EXPECT_EQ(st.hits, 1u);
    EXPECT_EQ(st.misses, 2u);  // one per tier
}

TEST_F(HybridCacheTest, WritesAndRemovalsReachBothTiers) {
    ASSERT_TRUE(hybrid->set("qelt:cache:w", "v", 100).ok());
    EXPECT_TRUE(memory->exists("qelt:cache:w"));
    EXPECT_EQ(*redis->get("qelt:cache:w").value(), "v");
    EXPECT_TRUE(hybrid->remove("qelt:cache:w").value());
    EXPECT_FALSE(memory->exists("qelt:cache:w"));
    EXPECT_FALSE(redis->exists("qelt:cache:w"));

    ASSERT_TRUE(redis->set("only-redis", "v", std::nullopt).ok());
    EXPECT_TRUE(hybrid->exists("only-redis"));
    EXPECT_TRUE(hybrid->remove("only-redis").value());
    EXPECT_FALSE(hybrid->remove("only-redis").value());

    ASSERT_TRUE(hybrid->set("user:1", "m", std::nullopt).ok());
    ASSERT_TRUE(hybrid->set("qelt:cache:c", "m", std::nullopt).ok());
    ASSERT_TRUE(hybrid->clear().ok());
    EXPECT_TRUE(memory->keys().value().empty());
    EXPECT_TRUE(redis->exists("user:1"));  // outside the namespace
    EXPECT_FALSE(redis->exists("qelt:cache:c"));
}

TEST_F(HybridCacheTest, KeysListMemoryFirstThenNewRedisNames) {
    auto fake = std::make_shared<test::FakeCache>();
    fake->values = {{"qelt:cache:a", "1"}, {"qelt:cache:b", "2"}, {"user:1", "3"}};
    QELTHybridCache h(fake, redis);
    ASSERT_TRUE(redis->set("qelt:cache:b", "x", std::nullopt).ok());
    ASSERT_TRUE(redis->set("qelt:cache:c", "x", std::nullopt).ok());
    auto keys = h.keys();
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(keys.value(), (std::vector<std::string>{"qelt:cache:a", "qelt:cache:b", "user:1", "qelt:cache:c"}));
}

TEST_F(HybridCacheTest, StatsSumTheTiersAndAverageTheRates) {
    ASSERT_TRUE(redis->set("r", "v", std::nullopt).ok());
    ASSERT_TRUE(redis->set("s", "v", std::nullopt).ok());
    (void)hybrid->get("r");     // memory miss, Redis hit, promoted
    (void)hybrid->get("none");  // memory miss, Redis miss
    (void)hybrid->get("r");     // memory hit
    const auto m = memory->stats();
    const auto r = redis->stats();
    const auto h = hybrid->stats();
    EXPECT_EQ(h.hits, m.hits + r.hits);
    EXPECT_EQ(h.hits, 2u);
    EXPECT_EQ(h.misses, 3u);
    EXPECT_EQ(h.hit_count, 1u);  // memory fills only hits and misses
    EXPECT_EQ(h.miss_count, 1u);
    EXPECT_EQ(h.entries, 2u);                // Redis's DBSIZE, memory reports none
    EXPECT_DOUBLE_EQ(h.avg_hit_rate, 0.25);  // (0.0 + 0.5) / 2
}

TEST_F(HybridCacheTest, CleanupCountsMemoryExpiries) {
    ASSERT_TRUE(memory->set("e1", "v", 0).ok());  // expired at once
    ASSERT_TRUE(memory->set("e2", "v", 100).ok());
    EXPECT_EQ(hybrid->cleanup_expired().value(), 1u);
    EXPECT_EQ(hybrid->cleanup_expired().value(), 0u);
}

TEST_F(HybridCacheTest, MemoryErrorsStopBeforeRedis) {
    auto mem = std::make_shared<test::FakeCache>();
    auto red = std::make_shared<test::FakeCache>();
    mem->failing = {"set", "delete", "clear", "keys", "cleanup_expired"};
    QELTHybridCache h(mem, red);
    for (auto status : {h.set("k", "v", std::nullopt), h.clear()}) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().text().rfind("fake ", 0), 0u);
    }
    EXPECT_FALSE(h.remove("k").ok());
    EXPECT_FALSE(h.keys().ok());
    EXPECT_FALSE(h.cleanup_expired().ok());
    EXPECT_TRUE(red->calls.empty());

    // get and exists never fail: a failing memory tier counts as empty.
    mem->failing = {"get"};
    red->values["k"] = "from-red";
    EXPECT_EQ(*h.get("k").value(), "from-red");
    EXPECT_TRUE(h.exists("k"));
}

TEST_F(HybridCacheTest, RedisErrorsComeBackUnchangedAfterTheMemoryStep) {
    auto red = std::make_shared<test::FakeCache>();
    red->failing = {"set", "delete", "clear", "keys", "get"};
    QELTHybridCache h(memory, red);
    auto set = h.set("k", "v", std::nullopt);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().text(), "fake set failure");
    EXPECT_EQ(*h.get("k").value(), "v");  // memory kept it
    EXPECT_FALSE(h.get("elsewhere").value());
    EXPECT_EQ(h.remove("k").error().text(), "fake delete failure");
    EXPECT_FALSE(memory->exists("k"));
}

TEST(HybridCacheOutage, MemoryKeepsServingWhileRedisIsDown) {
    test::PrivateRedis server;
    ASSERT_TRUE(server.start());
    auto h = QELTHybridCache::create(server.url(), {1000ms, 1000ms});
    ASSERT_TRUE(h.ok()) << h.error().fmt();
    auto hybrid = h.value();
    ASSERT_TRUE(hybrid->set("kept", "old", std::nullopt).ok());

    server.stop();
    auto set = hybrid->set("kept", "new", std::nullopt);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().fmt().rfind("Redis set error: ", 0), 0u) << set.error().fmt();
    EXPECT_EQ(*hybrid->get("kept").value(), "new");
    EXPECT_TRUE(hybrid->exists("kept"));
    EXPECT_FALSE(hybrid->exists("elsewhere"));
    EXPECT_EQ(hybrid->stats().entries, 0u);

    ASSERT_TRUE(server.start());
    ASSERT_TRUE(hybrid->set("kept", "newer", std::nullopt).ok());
}

TEST(HybridCacheCreate, FailsWithTheRedisTiersError) {
    auto bad = QELTHybridCache::create("ftp://x");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().fmt().rfind("Redis client error: ", 0), 0u);
    test::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    auto down = QELTHybridCache::create("redis://127.0.0.1:" + closed.text());
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().fmt().rfind("Redis connection error: ", 0), 0u);
}

}  // namespace
}  // namespace qelt
