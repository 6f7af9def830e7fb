#include "cache/cache_module.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "cache/backends/hybrid_cache.hpp"
#include "cache/backends/memory_cache.hpp"
#include "cache/backends/redis_cache.hpp"
#include "core/log_facade.hpp"
#include "support/redis_server.hpp"
#include "support/refusing_port.hpp"

namespace qelt {
namespace {

using namespace std::chrono_literals;

struct SinkRecord {
    facade::Level level;
    std::string target;
    std::string message;
};

class CacheModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        facade::set_sink([this](facade::Level level, std::string_view target, std::string_view message) {
            std::lock_guard lk(mutex_);
            if (target.rfind("qelt::cache", 0) == 0)
                records_.push_back({level, std::string(target), std::string(message)});
        });
    }
    void TearDown() override { facade::set_sink({}); }

    std::vector<SinkRecord> records() {
        std::lock_guard lk(mutex_);
        return records_;
    }
    void clear_records() {
        std::lock_guard lk(mutex_);
        records_.clear();
    }

    static QELTCacheConfig config(QELTCacheBackendType type, std::string url) {
        QELTCacheConfig c;
        c.backend_type = type;
        c.redis_url = std::move(url);
        return c;
    }

    template <class T>
    static bool backend_is(const QELTCacheModule& m) {
        return std::dynamic_pointer_cast<T>(m.cache_manager->backend()) != nullptr;
    }

private:
    std::mutex mutex_;
    std::vector<SinkRecord> records_;
};

TEST_F(CacheModuleTest, EachTypeBuildsItsBackend) {
    QELTCacheConfig memory = config(QELTCacheBackendType::Memory, "not even a URL");
    memory.enabled = false;
    auto m = QELTCacheModule::create(memory);
    EXPECT_TRUE(backend_is<QELTMemoryCache>(m));
    EXPECT_EQ(m.status(), "Cache manager initialized with backend: Memory");
    EXPECT_FALSE(m.config.enabled);

    auto env = test::redis_test_url();
    if (!env) QELT_SERVER_NOT_CONFIGURED("QELT_TEST_REDIS_URL");
    auto r = QELTCacheModule::create(config(QELTCacheBackendType::Redis, *env));
    EXPECT_TRUE(backend_is<QELTRedisCache>(r));
    EXPECT_EQ(r.status(), "Cache manager initialized with backend: Redis");
    auto h = QELTCacheModule::create(config(QELTCacheBackendType::Hybrid, *env));
    EXPECT_TRUE(backend_is<QELTHybridCache>(h));
    EXPECT_EQ(h.status(), "Cache manager initialized with backend: Hybrid");
    EXPECT_TRUE(records().empty());
}

TEST_F(CacheModuleTest, UnreachableRedisFallsBackWithOneMaskedWarning) {
    test::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    const std::string port = closed.text();
    const std::string url = "redis://:Sekr1t-pw@127.0.0.1:" + port + "/3";
    auto m = QELTCacheModule::create(config(QELTCacheBackendType::Redis, url));
    EXPECT_TRUE(backend_is<QELTMemoryCache>(m));
    EXPECT_EQ(m.status(), "Cache manager initialized with backend: Redis");
    EXPECT_EQ(m.config.redis_url, url);  // the configuration itself is kept as given

    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, facade::Level::Warn);
    EXPECT_EQ(recs[0].target, "qelt::cache");
    const std::string lead =
        "Failed to create Redis cache (redis://:***@127.0.0.1:" + port + "/3): Redis connection error: ";
    EXPECT_EQ(recs[0].message.rfind(lead, 0), 0u) << recs[0].message;
    EXPECT_TRUE(recs[0].message.ends_with(". Falling back to memory backend")) << recs[0].message;
    EXPECT_EQ(recs[0].message.find("Sekr1t-pw"), std::string::npos);
}

TEST_F(CacheModuleTest, HybridWithABadUrlFallsBack) {
    auto m = QELTCacheModule::create(config(QELTCacheBackendType::Hybrid, "http://u:Sekr1t-pw@host"));
    EXPECT_TRUE(backend_is<QELTMemoryCache>(m));
    EXPECT_EQ(m.status(), "Cache manager initialized with backend: Hybrid");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message,
              "Failed to create hybrid cache backend (Redis URL: http://u:***@host): Redis client error: invalid URL: "
              "the scheme must be redis://. Falling back to memory backend");
}

TEST_F(CacheModuleTest, ListenerThatNeverAcceptsFallsBackInBoundedTime) {
    test::FullListener listener;
    const auto start = std::chrono::steady_clock::now();
    auto m = QELTCacheModule::create(config(QELTCacheBackendType::Redis, listener.url()), {300ms, 300ms});
    EXPECT_TRUE(backend_is<QELTMemoryCache>(m));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // hang check
    ASSERT_EQ(records().size(), 1u);
}

// Only the URL's password is hidden: a short password that also occurs in
// the rest of the warning leaves that text as it is.
struct MaskCase {
    QELTCacheBackendType type;
    std::string userinfo;
    std::string host;  // with the port
    std::string masked_userinfo;
    std::string tail;  // the client's text after the construction error's prefix
};

TEST_F(CacheModuleTest, WarningMasksOnlyThePassword) {
    test::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    const std::string port = closed.text();
    const std::string here = "127.0.0.1:" + port;
    const std::string refused = "Redis connection error: Connection refused";
    const MaskCase cases[] = {
        {QELTCacheBackendType::Redis, ":e@", here, ":***@", refused},
        {QELTCacheBackendType::Redis, ":Redis@", here, ":***@", refused},
        {QELTCacheBackendType::Redis, "u:o@", here, "u:***@", refused},
        {QELTCacheBackendType::Redis, ":%65@", here, ":***@", refused},
        {QELTCacheBackendType::Redis, ":1@", here, ":***@", refused},
        {QELTCacheBackendType::Hybrid, ":memory@", here, ":***@", refused},
        {QELTCacheBackendType::Hybrid, "u:r@", "host:x", "u:***@",
         "Redis client error: invalid URL: the port must be a number from 1 to 65535"},
    };
    for (const auto& c : cases) {
        const std::string url = "redis://" + c.userinfo + c.host + "/0";
        SCOPED_TRACE(url);
        clear_records();
        auto m = QELTCacheModule::create(config(c.type, url), {2000ms, 2000ms});
        EXPECT_TRUE(backend_is<QELTMemoryCache>(m));
        const std::string lead = c.type == QELTCacheBackendType::Redis
                                     ? "Failed to create Redis cache ("
                                     : "Failed to create hybrid cache backend (Redis URL: ";
        auto recs = records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].message, lead + "redis://" + c.masked_userinfo + c.host + "/0): " + c.tail +
                                       ". Falling back to memory backend");
    }
}

// A URL holding a NUL is refused before anything connects, even where the
// text before the NUL names the test's own server.
TEST_F(CacheModuleTest, UrlHoldingANulFallsBack) {
    auto env = test::redis_test_url();
    if (!env) QELT_SERVER_NOT_CONFIGURED("QELT_TEST_REDIS_URL");
    const std::string port = std::to_string(net::parse_redis_url(*env).value().port);
    using namespace std::string_literals;
    const std::string urls[] = {
        "redis://127.0.0.1\0elsewhere:"s + port + "/0",
        "redis://:pw\0x@127.0.0.1:"s + port + "/0",
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(testing::PrintToString(url));
        clear_records();
        auto m = QELTCacheModule::create(config(QELTCacheBackendType::Redis, url));
        EXPECT_TRUE(backend_is<QELTMemoryCache>(m));
        auto recs = records();
        ASSERT_EQ(recs.size(), 1u);
        const std::string lead =
            "Failed to create Redis cache (" + net::mask_redis_url(url) + "): Redis client error: ";
        EXPECT_EQ(recs[0].message.rfind(lead, 0), 0u) << recs[0].message;
        EXPECT_TRUE(recs[0].message.ends_with(". Falling back to memory backend")) << recs[0].message;
    }
}

}  // namespace
}  // namespace qelt
