#include "gateway/router.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log_facade.hpp"
#include "observability/poison.hpp"

namespace qelt {
namespace {

struct Record {
    facade::Level level;
    std::string target;
    std::string message;
};

// Installs a capturing sink for the life of the fixture.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        facade::set_sink([this](facade::Level level, std::string_view target, std::string_view message) {
            std::lock_guard lk(mutex_);
            records_.push_back({level, std::string(target), std::string(message)});
        });
    }
    void TearDown() override { facade::set_sink({}); }

    std::vector<Record> records() {
        std::lock_guard lk(mutex_);
        return records_;
    }

    // A route together with a weak reference that tells whether anyone still holds it.
    static std::pair<QELTRoute, std::weak_ptr<QELTRouteHandler>> tracked_route(std::string path) {
        QELTRoute route("GET", std::move(path));
        std::weak_ptr<QELTRouteHandler> alive = route.handler;
        return {std::move(route), alive};
    }

    QELTRouter router;

private:
    std::mutex mutex_;
    std::vector<Record> records_;
};

const std::string kPoisoned = "Lock poisoned during acquisition: ";

TEST_F(RouterTest, AddCountAndClearLogNothingOnHealthyLocks) {
    EXPECT_EQ(router.get_route_count(), 0u);
    router.add_get_route("/a");
    router.add_get_route("/a");
    router.add_custom_route("get", "/a");
    router.add_custom_route("", "");
    EXPECT_EQ(router.get_route_count(), 4u);
    {
        auto routes = router.routes_lock().read_safe("test");
        ASSERT_TRUE(routes.ok());
        const auto& list = **routes;
        EXPECT_EQ(list[2].method, "get");
        EXPECT_EQ(list[3].method, "");
        EXPECT_EQ(list[3].path, "");
    }
    router.clear_all_routes();
    EXPECT_EQ(router.get_route_count(), 0u);
    router.add_post_route("/b");
    EXPECT_EQ(router.get_route_count(), 1u);
    EXPECT_TRUE(records().empty());
}

TEST_F(RouterTest, FixedMethodsUseUpperCaseTextsInOrderAdded) {
    router.add_get_route("/p");
    router.add_post_route("/p");
    router.add_put_route("/p");
    router.add_delete_route("/p");
    router.add_patch_route("/p");
    router.add_options_route("/p");
    auto routes = router.routes_lock().read_safe("test");
    ASSERT_TRUE(routes.ok());
    std::vector<std::string> methods;
    for (const auto& r : **routes) methods.push_back(r.method);
    EXPECT_EQ(methods, (std::vector<std::string>{"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}));
}

TEST_F(RouterTest, AddWithRoutesLockBrokenDiscardsTheRoute) {
    auto [route, alive] = tracked_route("/a");
    test::poison(router.routes_lock());
    router.add_route(std::move(route));
    EXPECT_TRUE(alive.expired());  // nobody kept it
    EXPECT_EQ(router.get_route_count(), 0u);
    auto logged = records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, facade::Level::Error);
    EXPECT_EQ(logged[0].target, "qelt::gateway::routing");
    EXPECT_EQ(logged[0].message, "Failed to acquire routes write lock: " + kPoisoned + "routes for add_route");
}

TEST_F(RouterTest, AddWithCacheLockBrokenKeepsTheRoute) {
    test::poison(router.cache_lock());
    router.add_get_route("/a");
    EXPECT_EQ(router.get_route_count(), 1u);
    auto logged = records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, facade::Level::Error);
    EXPECT_EQ(logged[0].target, "qelt::gateway::routing");
    EXPECT_EQ(logged[0].message, "Failed to acquire cache write lock: " + kPoisoned + "cache for add_route");
}

TEST_F(RouterTest, ClearWithRoutesLockBrokenClearsNothing) {
    auto [route, alive] = tracked_route("/a");
    router.add_route(std::move(route));
    test::poison(router.routes_lock());
    router.clear_all_routes();
    EXPECT_FALSE(alive.expired());  // still held by the table
    auto logged = records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, facade::Level::Error);
    EXPECT_EQ(logged[0].target, "qelt::gateway::routing");
    EXPECT_EQ(logged[0].message, "Failed to acquire routes write lock: " + kPoisoned + "routes for clear");
}

TEST_F(RouterTest, ClearWithCacheLockBrokenClearsNothing) {
    router.add_get_route("/a");
    router.add_get_route("/b");
    test::poison(router.cache_lock());
    router.clear_all_routes();
    EXPECT_EQ(router.get_route_count(), 2u);
    auto logged = records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, facade::Level::Error);
    EXPECT_EQ(logged[0].target, "qelt::gateway::routing");
    EXPECT_EQ(logged[0].message, "Failed to acquire cache write lock: " + kPoisoned + "cache for clear");
}

TEST_F(RouterTest, CountWithRoutesLockBrokenIsZeroAndSilent) {
    router.add_get_route("/a");
    test::poison(router.routes_lock());
    EXPECT_EQ(router.get_route_count(), 0u);
    EXPECT_TRUE(records().empty());
}

TEST_F(RouterTest, ClearReleasesEveryRoute) {
    auto [route, alive] = tracked_route("/a");
    router.add_route(std::move(route));
    router.clear_all_routes();
    EXPECT_TRUE(alive.expired());
}

TEST_F(RouterTest, ConcurrentAddsAreAllCounted) {
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < kEach; ++i) {
                router.add_get_route("/x");
                (void)router.get_route_count();
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(router.get_route_count(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(Route, CarriesItsOwnDefaultHandlerAndNoMiddleware) {
    QELTRoute a("GET", "/a");
    QELTRoute b("GET", "/a");
    ASSERT_TRUE(a.handler);
    EXPECT_NE(a.handler.get(), b.handler.get());
    EXPECT_TRUE(a.middleware.empty());

    QELTResponseOp op = (*a.handler)(QELTGatewayRequest{});
    QELTGatewayResponse response = op();
    EXPECT_EQ(response.status_code, 200);
    EXPECT_TRUE(response.headers.empty());
    EXPECT_EQ(response.body, "Hello from QELT Python!");
    EXPECT_EQ(response.body.size(), 23u);
    EXPECT_TRUE(response.extra.empty());
}

}  // namespace
}  // namespace qelt
