#include "cache/cache_manager.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>

#include "cache/backends/memory_cache.hpp"
#include "cache/fake_cache.hpp"
#include "core/log_facade.hpp"
#include "support/decimal_locale.hpp"

namespace qelt {
namespace {

using test::FakeCache;
using L = facade::Level;
using Opt = std::optional<std::string>;

struct Record {
    L level;
    std::string message;
    bool operator==(const Record& o) const { return level == o.level && message == o.message; }
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << static_cast<int>(r.level) << ":" << r.message;
}

class CacheManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        facade::set_sink([this](L level, std::string_view target, std::string_view message) {
            if (target != "qelt::cache::manager") return;
            std::lock_guard lk(mutex_);
            records_.push_back({level, std::string(message)});
        });
    }
    void TearDown() override { facade::set_sink({}); }

    std::vector<Record> take() {
        std::lock_guard lk(mutex_);
        return std::exchange(records_, {});
    }

    std::vector<std::string> events(QELTCacheManager& m) {
        std::vector<std::string> out;
        while (auto e = m.event_receiver().try_recv()) out.push_back(e->description());
        return out;
    }

    std::shared_ptr<FakeCache> fake = std::make_shared<FakeCache>();
    QELTCacheManager manager{fake};

private:
    std::mutex mutex_;
    std::vector<Record> records_;
};

TEST_F(CacheManagerTest, StoresCompactJsonText) {
    ASSERT_TRUE(manager.set("k", "abc", std::nullopt).ok());
    EXPECT_EQ(fake->values["k"], "\"abc\"");
    EXPECT_EQ(fake->values["k"].size(), 5u);
    EXPECT_EQ(manager.get("k").value(), Opt("abc"));

    const std::map<std::string, std::string> forms = {
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"größe ✓", "\"größe ✓\""},
        {"", "\"\""},
    };
    for (const auto& [value, stored] : forms) {
        ASSERT_TRUE(manager.set("k", value, 5).ok());
        EXPECT_EQ(fake->values["k"], stored);
        EXPECT_EQ(manager.get("k").value(), Opt(value));
    }
}

TEST_F(CacheManagerTest, KeysAndTtlGoToTheBackendUnchanged) {
    ASSERT_TRUE(manager.set("user:1", "v", 0).ok());
    ASSERT_TRUE(manager.set("user:2", "v", std::nullopt).ok());
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"set user:1 \"v\" ttl=0", "set user:2 \"v\""}));
}

TEST_F(CacheManagerTest, StoredTextThatIsNotOneJsonStringFailsAndStays) {
    for (const char* stored : {"abc", "123", "\"unterminated", "\"a\" \"b\"", "{\"a\":1}", "\"bad \\x escape\""}) {
        fake->values["k"] = stored;
        auto r = manager.get("k");
        ASSERT_FALSE(r.ok()) << stored;
        EXPECT_EQ(r.error().kind(), QELTErrorKind::Other);
        EXPECT_EQ(r.error().fmt().rfind("Deserialization error: ", 0), 0u) << r.error().fmt();
        EXPECT_EQ(fake->values["k"], stored);
    }
    // A byte-order mark or a NUL is not JSON, whatever follows it.
    for (const std::string& stored :
         {std::string("\xEF\xBB\xBF\"ok\""), std::string("\"ok\"\0", 5), std::string("\"ok\"\0garbage", 12),
          std::string("\"ok\" \0\"more\"", 12), std::string("\xEF\xBB\xBF\"caf\xC3\xA9\"")}) {
        fake->values["k"] = stored;
        auto r = manager.get("k");
        ASSERT_FALSE(r.ok()) << stored;
        EXPECT_EQ(r.error().fmt().rfind("Deserialization error: ", 0), 0u) << r.error().fmt();
        EXPECT_EQ(fake->values["k"], stored);
    }
    fake->values["k"] = " \n\"ok\"\t ";  // white space around the string is allowed
    EXPECT_EQ(manager.get("k").value(), Opt("ok"));
    fake->values["k"] = std::string(100000, '[');  // deep nesting is an ordinary failure
    EXPECT_FALSE(manager.get("k").ok());
}

TEST_F(CacheManagerTest, InvalidUtf8FailsBeforeTheBackend) {
    auto r = manager.set("k", std::string("\xff"), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt().rfind("Serialization error: ", 0), 0u) << r.error().fmt();
    EXPECT_TRUE(fake->calls.empty());
    EXPECT_TRUE(events(manager).empty());
}

TEST_F(CacheManagerTest, TypedValuesRoundTrip) {
    ASSERT_TRUE(manager.set("n", 42, std::nullopt).ok());
    EXPECT_EQ(fake->values["n"], "42");
    EXPECT_EQ(manager.get<int>("n").value(), std::optional<int>(42));
    ASSERT_TRUE(manager.set("v", std::vector<int>{1, 2}, std::nullopt).ok());
    EXPECT_EQ(fake->values["v"], "[1,2]");
    EXPECT_EQ(manager.get<std::vector<int>>("v").value(), (std::optional<std::vector<int>>{{1, 2}}));
    auto wrong = manager.get<int>("v");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().fmt().rfind("Deserialization error: ", 0), 0u);
}

TEST_F(CacheManagerTest, BackendErrorsPassUnchanged) {
    fake->failing = {"get", "set", "delete", "clear", "cleanup_expired"};
    EXPECT_EQ(manager.get("k").error().fmt(), "fake get failure");
    EXPECT_EQ(manager.set("k", "v", std::nullopt).error().fmt(), "fake set failure");
    EXPECT_EQ(manager.remove("k").error().fmt(), "fake delete failure");
    EXPECT_EQ(manager.clear().error().fmt(), "fake clear failure");
    EXPECT_EQ(manager.cleanup_expired().error().fmt(), "fake cleanup_expired failure");
}

TEST_F(CacheManagerTest, EventsFollowEveryChangeEvenAFailedOne) {
    ASSERT_TRUE(manager.set("a", "1", std::nullopt).ok());
    EXPECT_TRUE(manager.remove("a").value());
    EXPECT_FALSE(manager.remove("absent").value());
    ASSERT_TRUE(manager.clear().ok());
    (void)manager.get("a");
    (void)manager.exists("a");
    (void)manager.stats();
    (void)manager.cleanup_expired();
    EXPECT_EQ(events(manager), (std::vector<std::string>{"Invalidate(key: a)", "Invalidate(key: a)",
                                                         "Invalidate(key: absent)", "Clear"}));

    fake->failing = {"set", "delete", "clear"};
    EXPECT_FALSE(manager.set("b", "2", std::nullopt).ok());
    EXPECT_FALSE(manager.remove("b").ok());
    EXPECT_FALSE(manager.clear().ok());
    EXPECT_EQ(events(manager), (std::vector<std::string>{"Invalidate(key: b)", "Invalidate(key: b)", "Clear"}));

    manager.publish_event(QELTCacheEvent::invalidate_pattern("^a"));
    EXPECT_EQ(events(manager), (std::vector<std::string>{"InvalidatePattern(pattern: ^a)"}));
}

TEST_F(CacheManagerTest, EventRingDisplacesOldestUnread) {
    for (int i = 0; i < 105; ++i) manager.publish_event(QELTCacheEvent::invalidate(std::to_string(i)));
    EXPECT_EQ(manager.event_receiver().pending(), QELTCacheEventChannel::kCapacity);
    const auto got = events(manager);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.front(), "Invalidate(key: 5)");
    EXPECT_EQ(got.back(), "Invalidate(key: 104)");
}

TEST_F(CacheManagerTest, LogRecordsOfEachStep) {
    (void)manager.get("k");
    EXPECT_EQ(take(), (std::vector<Record>{{L::Debug, "[QELT.Cache] Getting cache key: k"},
                                           {L::Debug, "[QELT.Cache] Cache miss for key: k"}}));

    ASSERT_TRUE(manager.set("k", "v", 3600).ok());
    EXPECT_EQ(take(), (std::vector<Record>{{L::Debug, "[QELT.Cache] Setting cache key: k with TTL: Some(3600)"},
                                           {L::Debug, "[QELT.Cache] Successfully set cache key: k"},
                                           {L::Info, "[QELT.Cache] Publishing cache event: Invalidate(key: k)"}}));

    ASSERT_TRUE(manager.get("k").ok());
    EXPECT_EQ(take(), (std::vector<Record>{{L::Debug, "[QELT.Cache] Getting cache key: k"},
                                           {L::Debug, "[QELT.Cache] Cache hit for key: k"}}));

    EXPECT_TRUE(manager.remove("k").value());
    EXPECT_FALSE(manager.remove("k").value());
    EXPECT_EQ(take(), (std::vector<Record>{{L::Debug, "[QELT.Cache] Deleting cache key: k"},
                                           {L::Debug, "[QELT.Cache] Successfully deleted cache key: k"},
                                           {L::Info, "[QELT.Cache] Publishing cache event: Invalidate(key: k)"},
                                           {L::Debug, "[QELT.Cache] Deleting cache key: k"},
                                           {L::Debug, "[QELT.Cache] Cache key not found for deletion: k"},
                                           {L::Info, "[QELT.Cache] Publishing cache event: Invalidate(key: k)"}}));

    ASSERT_TRUE(manager.clear().ok());
    EXPECT_EQ(take(), (std::vector<Record>{{L::Info, "[QELT.Cache] Clearing all cache entries"},
                                           {L::Info, "[QELT.Cache] Successfully cleared all cache entries"},
                                           {L::Info, "[QELT.Cache] Publishing cache event: Clear"}}));

    EXPECT_FALSE(manager.exists("k"));
    EXPECT_TRUE(take().empty());
}

TEST_F(CacheManagerTest, FailureRecords) {
    fake->failing = {"get", "set", "delete", "clear", "cleanup_expired"};
    (void)manager.get("k");
    EXPECT_EQ(take(), (std::vector<Record>{{L::Debug, "[QELT.Cache] Getting cache key: k"}}));
    (void)manager.set("k", "v", std::nullopt);
    EXPECT_EQ(take(), (std::vector<Record>{{L::Debug, "[QELT.Cache] Setting cache key: k with TTL: None"},
                                           {L::Error, "[QELT.Cache] Failed to set cache key k: fake set failure"},
                                           {L::Info, "[QELT.Cache] Publishing cache event: Invalidate(key: k)"}}));
    (void)manager.remove("k");
    EXPECT_EQ(take(), (std::vector<Record>{{L::Debug, "[QELT.Cache] Deleting cache key: k"},
                                           {L::Error, "[QELT.Cache] Failed to delete cache key k: fake delete failure"},
                                           {L::Info, "[QELT.Cache] Publishing cache event: Invalidate(key: k)"}}));
    (void)manager.clear();
    EXPECT_EQ(take(), (std::vector<Record>{{L::Info, "[QELT.Cache] Clearing all cache entries"},
                                           {L::Error, "[QELT.Cache] Failed to clear cache: fake clear failure"},
                                           {L::Info, "[QELT.Cache] Publishing cache event: Clear"}}));
    (void)manager.cleanup_expired();
    EXPECT_TRUE(take().empty());
}

TEST_F(CacheManagerTest, CleanupRecordOnlyWhenSomethingWasRemoved) {
    EXPECT_EQ(manager.cleanup_expired().value(), 0u);
    EXPECT_TRUE(take().empty());
    fake->expired_count = 3;
    EXPECT_EQ(manager.cleanup_expired().value(), 3u);
    EXPECT_EQ(take(), (std::vector<Record>{{L::Info, "[QELT.Cache] Cleanup completed: 3 expired entries removed"}}));
}

TEST_F(CacheManagerTest, StatsLineAndLowHitRateWarning) {
    struct Case {
        std::uint64_t hits, misses;
        double rate;
        std::vector<Record> expected;
    };
    const Case cases[] = {
        {0, 0, 0.0, {{L::Info, "[QELT.Cache] Cache Statistics: hits=0, misses=0, entries=0, hit_rate=0.00%"}}},
        {50, 50, 0.0, {{L::Info, "[QELT.Cache] Cache Statistics: hits=50, misses=50, entries=0, hit_rate=0.00%"}}},
        {51, 50, 0.0, {{L::Info, "[QELT.Cache] Cache Statistics: hits=51, misses=50, entries=0, hit_rate=0.00%"}}},
        {50,
         51,
         0.0,
         {{L::Info, "[QELT.Cache] Cache Statistics: hits=50, misses=51, entries=0, hit_rate=0.00%"},
          {L::Warn, "[QELT.Cache] Warning: Low cache hit rate (49.50%) with 101 total operations"}}},
        {1, 3, 0.25, {{L::Info, "[QELT.Cache] Cache Statistics: hits=1, misses=3, entries=0, hit_rate=25.00%"}}},
        {50,
         100,
         1.0 / 3.0,
         {{L::Info, "[QELT.Cache] Cache Statistics: hits=50, misses=100, entries=0, hit_rate=33.33%"},
          {L::Warn, "[QELT.Cache] Warning: Low cache hit rate (33.33%) with 150 total operations"}}},
        {0, 0, 0.99995, {{L::Info, "[QELT.Cache] Cache Statistics: hits=0, misses=0, entries=0, hit_rate=100.00%"}}},
        {0, 0, -0.00001, {{L::Info, "[QELT.Cache] Cache Statistics: hits=0, misses=0, entries=0, hit_rate=-0.00%"}}},
        {0,
         0,
         1e18,
         {{L::Info, "[QELT.Cache] Cache Statistics: hits=0, misses=0, entries=0, hit_rate=100000000000000000000.00%"}}},
        {0, 0, std::nan(""), {{L::Info, "[QELT.Cache] Cache Statistics: hits=0, misses=0, entries=0, hit_rate=NaN%"}}},
        {0, 0, -HUGE_VAL, {{L::Info, "[QELT.Cache] Cache Statistics: hits=0, misses=0, entries=0, hit_rate=-inf%"}}},
    };
    // The same texts whatever decimal point the process locale uses.
    auto check = [&](const std::string& point) {
        for (const auto& c : cases) {
            fake->figures.hits = c.hits;
            fake->figures.misses = c.misses;
            fake->figures.avg_hit_rate = c.rate;
            const auto s = manager.stats();
            EXPECT_EQ(s.hits, c.hits);
            EXPECT_EQ(take(), c.expected) << c.hits << "/" << c.misses << " with the decimal point " << point;
        }
    };
    check(".");
    for (const auto point : test::kDecimalPoints) {
        test::DecimalLocale in_force(point);
        ASSERT_TRUE(in_force.ok()) << "could not build a locale with localedef";
        check(test::DecimalLocale::point());
    }
}

TEST_F(CacheManagerTest, MemoryBackendThroughTheManager) {
    QELTCacheManager m(std::make_shared<QELTMemoryCache>());
    ASSERT_TRUE(m.set("k", "v", 0).ok());
    EXPECT_EQ(m.get("k").value(), std::nullopt);
    ASSERT_TRUE(m.set("k", "v", std::nullopt).ok());
    EXPECT_EQ(m.get("k").value(), Opt("v"));
    EXPECT_EQ(m.backend()->get("k").value(), Opt("\"v\""));
    const auto s = m.stats();
    EXPECT_EQ(s.hits, 2u);
    EXPECT_EQ(s.misses, 1u);
}

}  // namespace
}  // namespace qelt
