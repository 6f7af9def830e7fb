#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "cache/backends/memory_cache.hpp"
#include "cache/cache.hpp"
#include "cache/fake_cache.hpp"
#include "core/clock.hpp"

namespace qelt {
namespace {

using test::sorted_keys;

using test::FakeCache;
using Opt = std::optional<std::string>;

TEST(CachedValue, ExpiryTimesFromTheClock) {
    const auto v = QELTCachedValue::create_at("x", 10, 1000);
    EXPECT_EQ(v.value, "x");
    EXPECT_EQ(v.expires_at, 1010u);
    EXPECT_EQ(v.last_accessed, 1000u);
    EXPECT_FALSE(v.is_expired_at(1009));
    EXPECT_TRUE(v.is_expired_at(1010));  // the expiry second itself counts as expired

    EXPECT_TRUE(QELTCachedValue::create("x", 0).is_expired());
    const auto forever = QELTCachedValue::create("x", std::nullopt);
    EXPECT_FALSE(forever.expires_at.has_value());
    EXPECT_FALSE(forever.is_expired_at(std::numeric_limits<std::uint64_t>::max()));
}

TEST(CachedValue, ClockBeforeEpochReadsAsZero) {
    const auto before = std::chrono::system_clock::time_point{} - std::chrono::hours(24);
    const std::uint64_t now = since_epoch_clamped<std::chrono::seconds>(before);
    EXPECT_EQ(now, 0u);
    const auto v = QELTCachedValue::create_at("x", 10, now);
    EXPECT_EQ(v.expires_at, 10u);
    EXPECT_EQ(v.last_accessed, 0u);
    EXPECT_FALSE(v.is_expired_at(now));
    EXPECT_TRUE(QELTCachedValue::create_at("x", 0, now).is_expired_at(now));
}

TEST(CachedValue, HugeTtlSaturates) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const auto v = QELTCachedValue::create_at("x", kMax, 1000);
    EXPECT_EQ(v.expires_at, kMax);
    EXPECT_FALSE(v.is_expired_at(1000));
}

TEST(CachedValue, DefaultAndTouch) {
    auto v = QELTCachedValue::make_default();
    EXPECT_EQ(v.value, "");
    EXPECT_FALSE(v.expires_at.has_value());
    ASSERT_TRUE(v.last_accessed.has_value());
    v.last_accessed = 5;
    v.expires_at = 7;
    v.touch();
    EXPECT_GE(*v.last_accessed, cache_now() - 1);
    EXPECT_EQ(v.expires_at, 7u);
}

TEST(SharedOperations, EmptySequencesCallNothing) {
    FakeCache c;
    EXPECT_TRUE(c.get_multi({}).value().empty());
    EXPECT_TRUE(c.set_multi({}, 5).ok());
    EXPECT_EQ(c.delete_multi({}).value(), 0u);
    EXPECT_TRUE(c.exists_multi({}).empty());
    EXPECT_TRUE(c.calls.empty());
}

TEST(SharedOperations, GetMultiKeepsOrderAndRepeats) {
    FakeCache c;
    c.values["a"] = "1";
    EXPECT_EQ(c.get_multi({"a", "missing", "a"}).value(), (std::vector<Opt>{"1", std::nullopt, "1"}));

    c.calls.clear();
    c.failing_keys = {"bad"};
    auto r = c.get_multi({"a", "bad", "a"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt(), "fake get failure");
    EXPECT_EQ(c.calls, (std::vector<std::string>{"get a", "get bad"}));  // stops at the first error
}

TEST(SharedOperations, SetMultiSameTtlAndStopsAtFirstError) {
    FakeCache c;
    c.failing_keys = {"b"};
    auto r = c.set_multi({{"a", "1"}, {"b", "2"}, {"c", "3"}}, 9);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(c.calls, (std::vector<std::string>{"set a 1 ttl=9", "set b 2 ttl=9"}));
    EXPECT_EQ(c.values, (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST(SharedOperations, DeleteMultiCountsRemovals) {
    FakeCache c;
    c.values = {{"k", "v"}, {"j", "w"}};
    EXPECT_EQ(c.delete_multi({"k", "k", "absent"}).value(), 1u);

    c.failing_keys = {"bad"};
    auto r = c.delete_multi({"j", "bad"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(c.values.count("j"), 0u);  // removed before the error and not restored
}

TEST(SharedOperations, ExistsMulti) {
    FakeCache c;
    c.values["a"] = "1";
    EXPECT_EQ(c.exists_multi({"a", "b", "a"}), (std::vector<bool>{true, false, true}));
}

TEST(SharedOperations, DeleteByPatternIsAnUnanchoredRegex) {
    struct Case {
        const char* pattern;
        std::vector<std::string> left;
        std::size_t removed;
    };
    const Case cases[] = {
        {"", {}, 5},
        {"^a$", {"ab", "bab", "user", "user:1"}, 1},
        {"a", {"user", "user:1"}, 3},
        {"user:*", {"a", "ab", "bab"}, 2},  // a regex, not a glob: the star repeats the colon
    };
    for (const auto& c : cases) {
        QELTMemoryCache m;
        for (const char* k : {"a", "ab", "bab", "user", "user:1"}) ASSERT_TRUE(m.set(k, "v", std::nullopt).ok());
        auto r = m.delete_by_pattern(c.pattern);
        ASSERT_TRUE(r.ok()) << c.pattern;
        EXPECT_EQ(r.value(), c.removed) << c.pattern;
        EXPECT_EQ(sorted_keys(m), c.left) << c.pattern;
    }
}

TEST(SharedOperations, InvalidPatternFailsAfterKeysAndDeletesNothing) {
    FakeCache c;
    c.values = {{"a", "1"}, {"(", "2"}};
    auto r = c.delete_by_pattern("(");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), QELTErrorKind::Other);
    EXPECT_EQ(r.error().fmt().rfind("Invalid pattern: ", 0), 0u) << r.error().fmt();
    EXPECT_EQ(c.calls, (std::vector<std::string>{"keys"}));
    EXPECT_EQ(c.values.size(), 2u);

    // A failing listing is reported before the pattern is looked at.
    c.calls.clear();
    c.failing = {"keys"};
    auto k = c.delete_by_pattern("(");
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().fmt(), "fake keys failure");
}

TEST(SharedOperations, BacktrackingFeaturesAreRefused) {
    // Back-references and look-around need a backtracking engine; refused.
    for (const char* p : {"(a)\\1", "a(?=b)", "(?<!a)b"}) {
        QELTMemoryCache m;
        ASSERT_TRUE(m.set("aa", "v", std::nullopt).ok());
        auto r = m.delete_by_pattern(p);
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_EQ(r.error().fmt().rfind("Invalid pattern: ", 0), 0u) << p;
        EXPECT_TRUE(m.exists("aa"));
    }
}

TEST(SharedOperations, DeleteByPatternStopsAtFailedDelete) {
    FakeCache c;
    c.values = {{"a1", "1"}, {"a2", "2"}, {"a3", "3"}};
    c.failing_keys = {"a2"};
    auto r = c.delete_by_pattern("a");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt(), "fake delete failure");
    EXPECT_EQ(c.values.count("a1"), 0u);
    EXPECT_EQ(c.values.count("a3"), 1u);
}

TEST(SharedOperations, PatternMatchesWholeUtf8Key) {
    QELTMemoryCache m;
    ASSERT_TRUE(m.set("größe", "v", std::nullopt).ok());
    ASSERT_TRUE(m.set("gross", "v", std::nullopt).ok());
    EXPECT_EQ(m.delete_by_pattern("^gr.ße$").value(), 1u);
    EXPECT_EQ(sorted_keys(m), (std::vector<std::string>{"gross"}));
}

}  // namespace
}  // namespace qelt
