#include "service_mesh/service_mesh.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/runtime.hpp"

namespace qelt {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;
using Instant = std::chrono::steady_clock::time_point;

// The wall clock and the monotonic clock, moved by hand: time passing moves
// both, setting the wall clock moves only that one.
struct ManualClock {
    std::shared_ptr<TimePoint> now =
        std::make_shared<TimePoint>(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1});
    std::shared_ptr<Instant> elapsed = std::make_shared<Instant>(std::chrono::hours(1000));
    QELTServiceMesh::Clock fn() const {
        return [t = now] { return *t; };
    }
    MonotonicClock elapsed_fn() const {
        return [t = elapsed] { return *t; };
    }
    void pass(std::chrono::milliseconds d) const {
        *now += d;
        *elapsed += d;
    }
    void set_wall(TimePoint t) const { *now = t; }
};

QELTServiceMeshConfig config_without_checks() {
    return QELTServiceMeshConfig::py_new_with_values(30, true, false, true);
}

std::string message(const QELTError& e) { return e.fmt(); }

TEST(ServiceMeshConfig, DefaultsAndValues) {
    auto d = QELTServiceMeshConfig::default_config();
    EXPECT_EQ(d.health_check_interval.secs, 30u);
    EXPECT_TRUE(d.enable_service_discovery && d.enable_health_check && d.enable_traffic_management);
    EXPECT_EQ(d.load_balancer_strategy, 0);
    EXPECT_EQ(d.circuit_breaker.failure_threshold, QELTCircuitBreakerConfig{}.failure_threshold);
    EXPECT_EQ(d.circuit_breaker.timeout_seconds, QELTCircuitBreakerConfig{}.timeout_seconds);

    auto v = QELTServiceMeshConfig::py_new_with_values(7, false, true, false);
    EXPECT_EQ(v.health_check_interval.secs, 7u);
    EXPECT_EQ(v.health_check_interval.nanos, 0u);
    EXPECT_FALSE(v.enable_service_discovery);
    EXPECT_TRUE(v.enable_health_check);
    EXPECT_FALSE(v.enable_traffic_management);
    EXPECT_EQ(v.max_retries, 0u);
    EXPECT_TRUE(v.request_timeout.is_zero());
}

TEST(ServiceMesh, ConstructionBuildsItsParts) {
    auto c = QELTServiceMeshConfig::py_new_with_values(12, false, true, false);
    c.load_balancer_strategy = 3;
    QELTServiceMesh mesh(c);
    EXPECT_FALSE(mesh.service_discovery()->enabled());
    EXPECT_EQ(mesh.service_discovery()->registry()->prefix, "/qel/services");
    EXPECT_EQ(mesh.service_discovery()->heartbeat_ttl(), 60s);
    EXPECT_EQ(mesh.health_checker()->check_interval().secs, 12u);
    EXPECT_FALSE(mesh.traffic_manager()->enabled());
    EXPECT_EQ(mesh.load_balancer()->strategy(), 3);
    EXPECT_EQ(mesh.circuit_breaker()->config().failure_threshold, c.circuit_breaker.failure_threshold);
    EXPECT_TRUE(mesh.services_snapshot().empty());
    EXPECT_TRUE(mesh.discovery_cache_snapshot().empty());
}

TEST(ServiceMesh, DiscoveryRefusals) {
    QELTServiceMesh off(QELTServiceMeshConfig::py_new_with_values(30, false, false, true));
    ASSERT_TRUE(off.register_service("svc", "127.0.0.1:1", 1).ok());
    ASSERT_TRUE(off.update_service_health("svc", "127.0.0.1:1", true).ok());
    auto r = off.discover_service("svc");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(message(r.error()), "Service mesh error: Service discovery is disabled");

    QELTServiceMesh mesh(config_without_checks());
    EXPECT_EQ(message(mesh.discover_service("nope").error()), "Service mesh error: Service 'nope' not found");
    ASSERT_TRUE(mesh.register_service("svc", "a:1", 1).ok());
    EXPECT_EQ(message(mesh.discover_service("svc").error()),
              "Service mesh error: No healthy endpoints for service 'svc'");
    EXPECT_TRUE(mesh.discovery_cache_snapshot().empty());  // a failure caches nothing
}

TEST(ServiceMesh, DuplicatesAndFirstMatchUpdate) {
    ManualClock clock;
    QELTServiceMesh mesh(config_without_checks(), clock.fn(), clock.elapsed_fn());
    const auto t = *clock.now;
    ASSERT_TRUE(mesh.register_service("svc", "a:1", 5).ok());
    ASSERT_TRUE(mesh.register_service("svc", "a:1", 6).ok());
    ASSERT_TRUE(mesh.register_service("", "", 0).ok());  // the empty text is an ordinary name
    clock.pass(1s);
    ASSERT_TRUE(mesh.update_service_health("svc", "a:1", true).ok());
    ASSERT_TRUE(mesh.update_service_health("nope", "a:1", true).ok());
    ASSERT_TRUE(mesh.update_service_health("svc", "A:1", true).ok());

    auto services = mesh.services_snapshot();
    ASSERT_EQ(services["svc"].size(), 2u);
    EXPECT_EQ(services["svc"][0].health_status, QELTEndpointHealth::Healthy);
    EXPECT_EQ(services["svc"][0].last_health_check, t + 1s);
    EXPECT_EQ(services["svc"][1].health_status, QELTEndpointHealth::Unknown);
    EXPECT_EQ(services["svc"][1].last_health_check, t);
    EXPECT_EQ(services["svc"][1].weight, 6u);
    EXPECT_EQ(services.count("nope"), 0u);
    EXPECT_EQ(services[""].size(), 1u);

    auto found = mesh.discover_service("svc");
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found.value().size(), 1u);
    EXPECT_EQ(found.value()[0].weight, 5u);
}

TEST(ServiceMesh, CacheAnswersUntilExpiryThenStaysUntilReplaced) {
    ManualClock clock;
    QELTServiceMesh mesh(config_without_checks(), clock.fn(), clock.elapsed_fn());
    const auto t = *clock.elapsed;
    ASSERT_TRUE(mesh.register_service("svc", "a:1", 1).ok());
    ASSERT_TRUE(mesh.update_service_health("svc", "a:1", true).ok());
    ASSERT_EQ(mesh.discover_service("svc").value().size(), 1u);
    EXPECT_EQ(mesh.discovery_cache_snapshot()["svc"].expires_at, t + 30s);

    // Changes after the answer do not reach the cached entry.
    ASSERT_TRUE(mesh.update_service_health("svc", "a:1", false).ok());
    ASSERT_TRUE(mesh.register_service("svc", "b:1", 1).ok());
    clock.pass(29999ms);
    auto cached = mesh.discover_service("svc");
    ASSERT_TRUE(cached.ok());
    ASSERT_EQ(cached.value().size(), 1u);
    EXPECT_EQ(cached.value()[0].endpoint, "a:1");
    EXPECT_EQ(cached.value()[0].health_status, QELTEndpointHealth::Healthy);

    clock.pass(1ms);  // expires_at equal to now no longer answers
    auto expired = mesh.discover_service("svc");
    ASSERT_FALSE(expired.ok());
    EXPECT_EQ(message(expired.error()), "Service mesh error: No healthy endpoints for service 'svc'");
    auto cache = mesh.discovery_cache_snapshot();
    ASSERT_EQ(cache.count("svc"), 1u);
    EXPECT_EQ(cache["svc"].expires_at, t + 30s);

    ASSERT_TRUE(mesh.update_service_health("svc", "b:1", true).ok());
    auto fresh = mesh.discover_service("svc");
    ASSERT_TRUE(fresh.ok());
    ASSERT_EQ(fresh.value().size(), 1u);
    EXPECT_EQ(fresh.value()[0].endpoint, "b:1");
    cache = mesh.discovery_cache_snapshot();
    EXPECT_EQ(cache["svc"].expires_at, t + 60s);
    EXPECT_EQ(cache["svc"].endpoints[0].endpoint, "b:1");
}

// A discovery answer is kept for 30 s of elapsed time whatever the wall clock
// does: set back an hour, it does not answer for an hour and 30 s; set
// forward an hour (and then put right), it does not expire early.
TEST(ServiceMesh, CacheLifetimeIsElapsedTimeNotWallClock) {
    struct Case {
        const char* name;
        std::chrono::hours wall_step;
    };
    for (const auto& c : {Case{"wall clock back an hour", -1h}, Case{"wall clock forward an hour", 1h}}) {
        ManualClock clock;
        QELTServiceMesh mesh(config_without_checks(), clock.fn(), clock.elapsed_fn());
        ASSERT_TRUE(mesh.register_service("svc", "a:1", 1).ok());
        ASSERT_TRUE(mesh.update_service_health("svc", "a:1", true).ok());
        ASSERT_EQ(mesh.discover_service("svc").value()[0].endpoint, "a:1");
        ASSERT_TRUE(mesh.update_service_health("svc", "a:1", false).ok());
        ASSERT_TRUE(mesh.register_service("svc", "b:1", 1).ok());
        ASSERT_TRUE(mesh.update_service_health("svc", "b:1", true).ok());

        clock.pass(1s);
        clock.set_wall(*clock.now + c.wall_step);
        clock.pass(28s);
        EXPECT_EQ(mesh.discover_service("svc").value()[0].endpoint, "a:1") << c.name;  // still the kept answer
        clock.set_wall(*clock.now - c.wall_step);                                      // put right
        clock.pass(1s);
        auto fresh = mesh.discover_service("svc");
        ASSERT_TRUE(fresh.ok()) << c.name;
        ASSERT_EQ(fresh.value().size(), 1u) << c.name;
        EXPECT_EQ(fresh.value()[0].endpoint, "b:1") << c.name;
    }
}

TEST(ServiceMesh, RegistrationStartsACheckOnlyWhenEnabled) {
    QELTServiceMesh off(config_without_checks());
    {
        QELTRuntime rt;
        QELTRuntime::Scope scope(rt);
        ASSERT_TRUE(off.register_service("svc", "http://a", 1).ok());
        EXPECT_FALSE(rt.has_started());
    }
    QELTServiceMesh on(QELTServiceMeshConfig::default_config());
    {
        QELTRuntime rt;
        {
            QELTRuntime::Scope scope(rt);
            ASSERT_TRUE(on.register_service("svc", "http://a", 1).ok());
        }
        EXPECT_TRUE(rt.has_started());
        EXPECT_EQ(on.health_checker()->live_task_count(), 1u);
    }
    EXPECT_EQ(on.health_checker()->live_task_count(), 0u);
    // Outside any call's runtime the endpoint is still registered.
    ASSERT_TRUE(on.register_service("svc", "http://b", 1).ok());
    auto services = on.services_snapshot();
    EXPECT_EQ(services["svc"].size(), 2u);
    // Checks never touch the registry's health states.
    for (const auto& e : services["svc"]) EXPECT_EQ(e.health_status, QELTEndpointHealth::Unknown);
}

}  // namespace
}  // namespace qelt
