#include "cache/backends/redis_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "cache/cache_manager.hpp"
#include "support/redis_server.hpp"
#include "support/refusing_port.hpp"

namespace qelt {
namespace {

using namespace std::chrono_literals;
using test::PrivateRedis;

constexpr int kRedisDb = 11;

class RedisCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto env = test::redis_test_url();
        if (!env) QELT_SERVER_NOT_CONFIGURED("QELT_TEST_REDIS_URL");
        url = test::with_database(*env, kRedisDb);
        auto c = QELTRedisCache::create(url);
        ASSERT_TRUE(c.ok()) << "cannot reach the test server: " << c.error().fmt();
        cache = c.value();
        ASSERT_TRUE(raw({"FLUSHDB"}).ok());
    }

    net::RedisResult<net::RedisReply> raw(std::initializer_list<std::string_view> argv) {
        return cache->client()->command(argv);
    }

    std::string url;
    std::shared_ptr<QELTRedisCache> cache;
};

TEST_F(RedisCacheTest, ValuesComeBackByteForByte) {
    const std::string texts[] = {"abc", "", "\"quoted\"", "42", R"({"a":[1,2]})", "caf\xc3\xa9 \n\t", "x y z"};
    for (const auto& t : texts) {
        ASSERT_TRUE(cache->set("qelt:cache:t", t, std::nullopt).ok());
        auto r = cache->get("qelt:cache:t");
        ASSERT_TRUE(r.ok());
        ASSERT_TRUE(r.value());
        EXPECT_EQ(*r.value(), t);
    }
    auto st = cache->stats();
    EXPECT_EQ(st.hits, std::size(texts));
    EXPECT_EQ(st.misses, 0u);
    // No prefix is added: the key is exactly the caller's.
    auto direct = raw({"GET", "qelt:cache:t"});
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(direct.value().text, "x y z");
}

TEST_F(RedisCacheTest, MissesForAbsentAndExpiredKeys) {
    EXPECT_FALSE(cache->get("never").value());
    ASSERT_TRUE(cache->set("short", "v", 100).ok());
    ASSERT_TRUE(raw({"PEXPIRE", "short", "1"}).ok());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(cache->get("short").value());
    auto st = cache->stats();
    EXPECT_EQ(st.misses, 2u);
    EXPECT_EQ(st.miss_count, 2u);
    EXPECT_EQ(st.hits, 0u);
}

TEST_F(RedisCacheTest, SetWithTtlUsesSetexAndZeroIsRefused) {
    ASSERT_TRUE(cache->set("k", "v", 100).ok());
    auto ttl = raw({"TTL", "k"});
    ASSERT_TRUE(ttl.ok());
    EXPECT_GT(ttl.value().integer, 90);
    EXPECT_LE(ttl.value().integer, 100);
    // Overwriting without a time-to-live keeps the value for good.
    ASSERT_TRUE(cache->set("k", "w", std::nullopt).ok());
    EXPECT_EQ(raw({"TTL", "k"}).value().integer, -1);

    auto zero = cache->set("k", "x", 0);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().kind(), QELTErrorKind::Other);
    EXPECT_EQ(zero.error().fmt().rfind("Redis set error: ", 0), 0u) << zero.error().fmt();
    EXPECT_EQ(*cache->get("k").value(), "w");
}

TEST_F(RedisCacheTest, DeleteExistsAndTheNamespace) {
    ASSERT_TRUE(cache->set("user:1", "u", std::nullopt).ok());
    ASSERT_TRUE(cache->set("qelt:cache:user:1", "c", std::nullopt).ok());
    EXPECT_TRUE(cache->exists("user:1"));
    EXPECT_FALSE(cache->exists("user:2"));

    auto keys = cache->keys();
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(keys.value(), std::vector<std::string>{"qelt:cache:user:1"});

    ASSERT_TRUE(cache->clear().ok());
    EXPECT_TRUE(cache->exists("user:1"));
    EXPECT_FALSE(cache->exists("qelt:cache:user:1"));

    EXPECT_TRUE(cache->remove("user:1").value());
    EXPECT_FALSE(cache->remove("user:1").value());
    EXPECT_FALSE(cache->exists("user:1"));
    ASSERT_TRUE(cache->clear().ok());  // nothing matches: nothing to delete
}

TEST_F(RedisCacheTest, KeysAndClearWalkMoreThanOnePage) {
    constexpr int kCount = 2500;
    // Filled by a script so the test does not pay 2500 round trips.
    ASSERT_TRUE(raw({"EVAL",
                     "for i=1,tonumber(ARGV[1]) do redis.call('SET','qelt:cache:k'..i,i) end "
                     "redis.call('SET','user:1','u') return 1",
                     "0", std::to_string(kCount)})
                    .ok());
    auto keys = cache->keys();
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(keys.value().size(), static_cast<std::size_t>(kCount));
    std::set<std::string> unique(keys.value().begin(), keys.value().end());
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(kCount));
    EXPECT_TRUE(unique.count("qelt:cache:k2500"));

    EXPECT_EQ(cache->stats().entries, static_cast<std::uint64_t>(kCount + 1));
    ASSERT_TRUE(cache->clear().ok());
    EXPECT_TRUE(cache->keys().value().empty());
    EXPECT_EQ(cache->stats().entries, 1u);  // DBSIZE counts user:1 too
    EXPECT_TRUE(cache->exists("user:1"));
}

TEST_F(RedisCacheTest, DeleteByPatternSeesOnlyTheNamespace) {
    for (const char* k : {"qelt:cache:a", "qelt:cache:ab", "qelt:cache:b", "a"})
        ASSERT_TRUE(cache->set(k, "v", std::nullopt).ok());
    auto n = cache->delete_by_pattern("^qelt:cache:a");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 2u);
    EXPECT_TRUE(cache->exists("a"));
    EXPECT_TRUE(cache->exists("qelt:cache:b"));
}

TEST_F(RedisCacheTest, StatsFigures) {
    auto st = cache->stats();
    EXPECT_EQ(st.avg_hit_rate, 0.0);
    EXPECT_EQ(st.entries, 0u);
    ASSERT_TRUE(cache->set("a", "1", std::nullopt).ok());
    ASSERT_TRUE(cache->set("b", "2", std::nullopt).ok());
    (void)cache->get("a");
    (void)cache->get("nope");
    (void)cache->get("b");
    (void)cache->get("nope");
    st = cache->stats();
    EXPECT_EQ(st.hits, 2u);
    EXPECT_EQ(st.misses, 2u);
    EXPECT_EQ(st.hit_count, 2u);
    EXPECT_EQ(st.miss_count, 2u);
    EXPECT_DOUBLE_EQ(st.avg_hit_rate, 0.5);
    EXPECT_EQ(st.entries, 2u);
    EXPECT_EQ(st.memory_usage_bytes, 0u);
    EXPECT_EQ(st.eviction_count, 0u);

    // cleanup_expired sends nothing: another connection still sees GET as
    // the last command of ours.
    const auto id = raw({"CLIENT", "ID"});
    ASSERT_TRUE(id.ok());
    (void)cache->get("a");
    EXPECT_EQ(cache->cleanup_expired().value(), 0u);
    auto other = net::RedisClient::connect(url);
    ASSERT_TRUE(other.ok());
    auto list = other.value()->command({"CLIENT", "LIST", "ID", std::to_string(id.value().integer)});
    ASSERT_TRUE(list.ok());
    EXPECT_NE(list.value().text.find(" cmd=get "), std::string::npos) << list.value().text;
}

TEST_F(RedisCacheTest, ManagerValuesReadBackWithRedisCli) {
    QELTCacheManager manager(cache);
    ASSERT_TRUE(manager.set("qelt:cache:cli", std::string("caf\xc3\xa9 \"q\"\n"), std::nullopt).ok());
    const std::string out = test::run_output("redis-cli -u '" + url + "' --raw GET qelt:cache:cli");
    EXPECT_EQ(out, "\"caf\xc3\xa9 \\\"q\\\"\\n\"");
    auto back = manager.get("qelt:cache:cli");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back.value(), "caf\xc3\xa9 \"q\"\n");
}

TEST_F(RedisCacheTest, ConcurrentReadsLoseNoCount) {
    ASSERT_TRUE(cache->set("hot", "v", std::nullopt).ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) (void)cache->get(i % 2 ? "hot" : "cold");
        });
    for (auto& t : threads) t.join();
    auto st = cache->stats();
    EXPECT_EQ(st.hits, 200u);
    EXPECT_EQ(st.misses, 200u);
}

// ---- construction failures

TEST(RedisCacheCreate, BadUrlIsAClientError) {
    for (const char* url : {"http://127.0.0.1:6379", "redis://:Top-Secret@host:notaport", "nonsense"}) {
        auto r = QELTRedisCache::create(url);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), QELTErrorKind::Other);
        EXPECT_EQ(r.error().fmt().rfind("Redis client error: ", 0), 0u) << r.error().fmt();
        EXPECT_EQ(r.error().fmt().find("Top-Secret"), std::string::npos);
    }
}

TEST(RedisCacheCreate, UnansweredServerIsAConnectionError) {
    test::FullListener listener;
    const auto start = std::chrono::steady_clock::now();
    auto r = QELTRedisCache::create(listener.url(":Top-Secret@"), {400ms, 400ms});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt().rfind("Redis connection error: ", 0), 0u) << r.error().fmt();
    EXPECT_EQ(r.error().fmt().find("Top-Secret"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // hang check

    test::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    auto refused = QELTRedisCache::create("redis://127.0.0.1:" + closed.text());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().fmt().rfind("Redis connection error: ", 0), 0u);
}

TEST(RedisCacheCreate, WrongPasswordIsAConnectionErrorWithoutThePassword) {
    PrivateRedis server;
    ASSERT_TRUE(server.start({"--requirepass", "Right-pw"}));
    auto r = QELTRedisCache::create(server.url(":Wrong-pw@"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt().rfind("Redis connection error: ", 0), 0u);
    EXPECT_EQ(r.error().fmt().find("Wrong-pw"), std::string::npos) << r.error().fmt();
    EXPECT_TRUE(QELTRedisCache::create(server.url(":Right-pw@")).ok());
}

// Refusals of the server itself, by an ACL that takes one command away.
TEST(RedisCacheRefusals, ClearAndKeysCarryTheirPrefixes) {
    PrivateRedis server;
    ASSERT_TRUE(server.start({"--user", "nodel", "on", ">pw1", "~*", "&*", "+@all", "-del", "--user", "noscan", "on",
                              ">pw2", "~*", "&*", "+@all", "-scan"}));
    auto nodel = QELTRedisCache::create(server.url("nodel:pw1@"));
    auto noscan = QELTRedisCache::create(server.url("noscan:pw2@"));
    ASSERT_TRUE(nodel.ok() && noscan.ok());
    ASSERT_TRUE(nodel.value()->set("qelt:cache:a", "v", std::nullopt).ok());

    auto clear = nodel.value()->clear();
    ASSERT_FALSE(clear.ok());
    EXPECT_EQ(clear.error().fmt().rfind("Redis clear error: NOPERM", 0), 0u) << clear.error().fmt();
    EXPECT_TRUE(nodel.value()->exists("qelt:cache:a"));
    auto del = nodel.value()->remove("qelt:cache:a");
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.error().fmt().rfind("Redis delete error: NOPERM", 0), 0u) << del.error().fmt();

    for (auto err : {noscan.value()->clear().error(), noscan.value()->keys().error()})
        EXPECT_EQ(err.fmt().rfind("Redis keys error: NOPERM", 0), 0u) << err.fmt();
    EXPECT_TRUE(noscan.value()->exists("qelt:cache:a"));
}

// ---- a server that goes away and comes back

long command_calls(const std::string& url, const std::string& name) {
    const std::string info = test::run_output("redis-cli -u '" + url + "' INFO commandstats");
    const std::string tag = "cmdstat_" + name + ":calls=";
    const auto p = info.find(tag);
    return p == std::string::npos ? 0 : std::stol(info.substr(p + tag.size()));
}

TEST(RedisCacheOutage, FailuresWhileDownAndRecoveryAfter) {
    PrivateRedis server;
    ASSERT_TRUE(server.start());
    auto created = QELTRedisCache::create(server.url(), {1000ms, 1000ms});
    ASSERT_TRUE(created.ok()) << created.error().fmt();
    auto cache = created.value();
    ASSERT_TRUE(cache->set("qelt:cache:k", "v", std::nullopt).ok());

    server.stop();
    EXPECT_FALSE(cache->get("qelt:cache:k").value());
    EXPECT_EQ(cache->stats().misses, 1u);
    EXPECT_FALSE(cache->exists("qelt:cache:k"));
    EXPECT_EQ(cache->stats().entries, 0u);
    EXPECT_EQ(cache->cleanup_expired().value(), 0u);

    auto set = cache->set("qelt:cache:k", "w", std::nullopt);
    auto del = cache->remove("qelt:cache:k");
    auto keys = cache->keys();
    auto clear = cache->clear();
    ASSERT_FALSE(set.ok());
    ASSERT_FALSE(del.ok());
    ASSERT_FALSE(keys.ok());
    ASSERT_FALSE(clear.ok());
    EXPECT_EQ(set.error().fmt().rfind("Redis set error: ", 0), 0u) << set.error().fmt();
    EXPECT_EQ(del.error().fmt().rfind("Redis delete error: ", 0), 0u) << del.error().fmt();
    EXPECT_EQ(keys.error().fmt().rfind("Redis keys error: ", 0), 0u) << keys.error().fmt();
    EXPECT_EQ(clear.error().fmt().rfind("Redis keys error: ", 0), 0u) << clear.error().fmt();

    // A fresh server: every command after the restart reaches it once, and
    // none of the failed ones turns up late.
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(cache->set("qelt:cache:k", "again", std::nullopt).ok());
    EXPECT_EQ(*cache->get("qelt:cache:k").value(), "again");
    EXPECT_TRUE(cache->remove("qelt:cache:k").value());
    EXPECT_FALSE(cache->remove("qelt:cache:k").value());
    EXPECT_TRUE(cache->keys().value().empty());
    EXPECT_EQ(command_calls(server.url(), "set"), 1);
    EXPECT_EQ(command_calls(server.url(), "del"), 2);
    EXPECT_EQ(command_calls(server.url(), "get"), 1);
    EXPECT_EQ(cache->client()->connections_made(), 2u);
}

}  // namespace
}  // namespace qelt
